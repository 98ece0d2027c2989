// CRC-16/MODBUS of the serial frames: initial value 0xFFFF, reflected
// polynomial 0xA001, no final XOR, sent low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltora::modbus {

// CRC of the first `length` bytes of `buf` (clamped to its size).
std::uint16_t CalculateCRC16(std::span<const std::uint8_t> buf, std::size_t length);

// Appends the CRC of every byte of `frame`, low byte first.
void AppendCRC16(std::vector<std::uint8_t>& frame);

// True when the last two bytes hold the CRC of all bytes before them, low byte
// first; a buffer shorter than two bytes fails.
bool CheckCrc16(std::span<const std::uint8_t> buf);

}  // namespace veltora::modbus
