/*
 * Turns the box's byte stream into checked frames. PieceReader::Feed buffers the bytes and cuts a
 * piece at each zero byte. DecodeBase64 strictly decodes each piece, and CCUnpack finds the first
 * address-and-known-code position, sizes the frame with getFuncLength and checks its Modbus
 * CRC-16. LookForCCUartUnpack and VersionText read the probe and version answers. PieceReader's
 * pending buffer is the only state kept between calls.
 */
#include "app/ccbox/frame.h"

#include <openssl/evp.h>

#include <algorithm>

#include "util/modbus/modbus.h"

namespace veltora::ccbox {
namespace {

// In the order the link searches them.
constexpr std::array<std::uint8_t, 15> kKnown = {0x04, 0x11, 0x17, 0x1E, 0x21, 0x25, 0x26, 0x27,
                                                 0x84, 0x91, 0x97, 0x10, 0x30, 0x1A, 0x80};

// Gun addresses run from 1 to 32; the box answers from its own address.
bool isAddress(std::uint8_t b) { return (b >= 1 && b <= 32) || b == kBoxAddress; }

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool IsKnownFunc(std::uint8_t code) { return std::find(kKnown.begin(), kKnown.end(), code) != kKnown.end(); }

std::optional<std::size_t> getFuncLength(std::span<const std::uint8_t> frame) {
  if (frame.size() < 2) return std::nullopt;
  switch (frame[1]) {
    case 0x04:
    case 0x17:
    case 0x21:
      if (frame.size() < 5) return std::nullopt;
      // The data length sits at byte 4, so frame[4] = 10 gives 17 bytes.
      return std::size_t{frame[4]} + 7;
    case 0x11:
    case 0x27:
    case 0x30:
      return 8;
    case 0x1A:
      if (frame.size() < 5) return std::nullopt;
      // Byte 4 counts 7-byte entries, so 2 entries give 2 * 7 + 7 = 21 bytes.
      return std::size_t{frame[4]} * 7 + 7;
    case 0x1E:
      return 34;
    case 0x25:
      if (frame.size() < 6) return std::nullopt;
      return std::size_t{frame[5]} + 8;
    case 0x26:
      return 10;
    case 0x10:
    case 0x80:
    case 0x84:
    case 0x91:
    case 0x97:
      return 5;
    default:
      return std::nullopt;
  }
}

// Returns at the first candidate position, so a later valid frame is never tried once an earlier
// position fails.
Unpacked CCUnpack(std::span<const std::uint8_t> piece) {
  if (piece.size() < 4) return {{}, UnpackError::tooShort};
  for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
    if (!isAddress(piece[i]) || !IsKnownFunc(piece[i + 1])) continue;
    auto from = piece.subspan(i);
    auto len = getFuncLength(from);
    if (!len) return {{}, UnpackError::unknownLength};
    if (from.size() < *len) return {{}, UnpackError::incomplete};
    auto frame = from.first(*len);
    if (!modbus::CheckCrc16(frame)) return {{}, UnpackError::badCrc};
    return {Bytes(frame.begin(), frame.end()), UnpackError::none};
  }
  return {{}, UnpackError::noFrameStart};
}

std::optional<Bytes> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // With text "QQ==", an '=' at index 2 or 3 passes, and any '=' before that fails.
      if (i + 2 < text.size()) return std::nullopt;  // only the last two may pad
      ++pad;
    } else if (pad > 0 || !isBase64Char(c)) {
      return std::nullopt;
    }
  }
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  // EVP_DecodeBlock writes 3 bytes per 4 characters, padding included, so the pad count is taken
  // off afterwards: "QQ==" gives 3 - 2 = 1 byte.
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool LookForCCUartUnpack(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
    // Only the first 66 10 CE with 8 bytes behind it decides the result, whatever its CRC check
    // returns.
    if (bytes[i] == 0x66 && bytes[i + 1] == 0x10 && bytes[i + 2] == 0xCE) return modbus::CheckCrc16(bytes.subspan(i, 8));
  }
  return false;
}

std::string VersionText(std::span<const std::uint8_t> frame) {
  if (frame.size() < 6) return {};
  // The bytes 00 00 01 2C give 300, so the text is "300".
  std::uint32_t v = (std::uint32_t{frame[2]} << 24) | (std::uint32_t{frame[3]} << 16) | (std::uint32_t{frame[4]} << 8) |
                    std::uint32_t{frame[5]};
  return std::to_string(v);
}

void PieceReader::Feed(std::span<const std::uint8_t> bytes, std::vector<Event>& out) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  bool sawZero = false;
  for (;;) {
    auto zero = std::find(pending_.begin(), pending_.end(), std::uint8_t{0});
    if (zero == pending_.end()) break;
    sawZero = true;
    std::string_view text(reinterpret_cast<const char*>(pending_.data()), static_cast<std::size_t>(zero - pending_.begin()));
    auto decoded = DecodeBase64(text);
    // The piece and its zero byte are removed before decoding is judged, so a bad piece never
    // blocks the next one.
    pending_.erase(pending_.begin(), zero + 1);
    if (!decoded) {
      out.push_back({Event::Kind::badBase64, {}, UnpackError::none});
    } else if (auto u = CCUnpack(*decoded); u.error != UnpackError::none) {
      out.push_back({Event::Kind::noFrame, {}, u.error});
    } else {
      out.push_back({Event::Kind::frame, std::move(u.frame), UnpackError::none});
    }
    // A buffer still too large after a piece is dropped whole, including any complete pieces it
    // holds.
    if (pending_.size() > kMaxPending) {
      pending_.clear();
      out.push_back({Event::Kind::overflow, {}, UnpackError::none});
      return;
    }
  }
  // Without any zero byte the buffer can only grow, so it is cleared once it passes kMaxPending.
  if (!sawZero && pending_.size() > kMaxPending) {
    pending_.clear();
    out.push_back({Event::Kind::overflow, {}, UnpackError::none});
  }
}

}  // namespace veltora::ccbox
