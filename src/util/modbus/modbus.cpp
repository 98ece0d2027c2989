/*
 * Computes the CRC-16 of serial frames: AppendCRC16 adds it to an outgoing frame and CheckCrc16
 * checks the last two bytes of an incoming one, both low byte first.
 */
#include "util/modbus/modbus.h"

namespace veltora::modbus {

// Runs for every serial frame: bit by bit, no table, no allocation.
std::uint16_t CalculateCRC16(std::span<const std::uint8_t> buf, std::size_t length) {
  // A length past the end is cut to the buffer size; a length of zero returns 0xFFFF.
  if (length > buf.size()) length = buf.size();
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= buf[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

bool CheckCrc16(std::span<const std::uint8_t> buf) {
  if (buf.size() < 2) return false;
  std::size_t n = buf.size() - 2;
  std::uint16_t crc = CalculateCRC16(buf, n);
  // The low byte comes first, so a frame that went through AppendCRC16 passes this check
  // unchanged.
  return buf[n] == (crc & 0xFF) && buf[n + 1] == (crc >> 8);
}

void AppendCRC16(std::vector<std::uint8_t>& frame) {
  std::uint16_t crc = CalculateCRC16(frame, frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

}  // namespace veltora::modbus
