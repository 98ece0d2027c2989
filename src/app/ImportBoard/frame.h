// Import-board frames on the wire: the frames the link builds, the probe
// answers, and a parser with explicit state that cuts the board's frames out
// of the byte stream. Pure functions; the link tasks feed them.
//
// Frame: 8A 6A, length (16-bit), command code, F0, payload, CRC-16/MODBUS of
// everything before it (low byte first). Numbers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltora::ImportBoard {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::array<std::uint8_t, 10> kImportProbe = {0x8A, 0x6A, 0x04, 0x00, 0x0C, 0xF0, 0x0A, 0x0A, 0x86, 0x52};
inline constexpr std::array<std::uint8_t, 8> kUpgradeProbe = {0x8A, 0x6A, 0x02, 0x00, 0x01, 0xF0, 0x07, 0x14};

inline constexpr std::uint8_t kCodeUpgradeProbe = 0x01;
inline constexpr std::uint8_t kCodeUpgrade = 0x08;  // request, acknowledgement, check
inline constexpr std::uint8_t kCodeBlock = 0x09;
inline constexpr std::uint8_t kCodeCount = 0x0C;    // import probe and clean
inline constexpr std::uint8_t kCodeRead = 0x0D;

inline constexpr std::size_t kProbeAnswerSize = 28;
inline constexpr std::size_t kUpgradeProbeAnswerSize = 8;
inline constexpr std::size_t kReadAnswerSize = 75;
inline constexpr std::size_t kUpgradeFrameSize = 14;
inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::size_t kRecordOffset = 9;  // in a read answer
// A block frame carries at most this many image bytes.
inline constexpr std::size_t kMaxBlock = 512;
inline constexpr std::size_t kBlockFrameSize = 524;

// XOR and sum modulo 256 of the bytes.
struct ImageChecks {
  std::uint8_t xorCheck = 0;
  std::uint8_t addCheck = 0;
};
ImageChecks Checks(std::span<const std::uint8_t> image);

// `UpRequest`: 8A 6A 08 00 08 F0, length, XOR, sum, CRC (14 bytes).
Bytes UpRequest(std::uint32_t length, ImageChecks checks);
// `SendUpData`: the block of `count` bytes at `start`. A block that ends
// before the image does is a 524-byte frame padded with zeros; the block that
// reaches the end carries the remaining bytes only. The caller keeps `start`
// inside the image and `count` within kMaxBlock.
Bytes SendUpData(std::span<const std::uint8_t> image, std::uint32_t start, std::uint16_t count);
// `ImportReadInfo`: record `index` of the gun at read address `address`.
Bytes ImportReadInfo(std::uint8_t address, std::uint16_t index);
// `CleanData` with the selector of the import type: "left" 00 01, "right"
// 01 00, anything else 00 00.
Bytes CleanData(std::string_view importType);

// The probe answer in one read: the last place where 8A 6A starts with
// `size` bytes from there; present when its code (offset 4), F0 and CRC hold.
std::optional<Bytes> FindProbeAnswer(std::span<const std::uint8_t> bytes, std::uint8_t code, std::size_t size);

// The record counts of an import probe answer (28 bytes).
struct ProbeInfo {
  bool left = false;             // gun number not 0 and last index not 0xFFFF
  std::uint8_t leftAddress = 0;
  std::uint8_t leftType = 0;     // type letter
  std::uint32_t leftCount = 0;   // last index + 1
  bool right = false;
  std::uint8_t rightAddress = 0;
  std::uint8_t rightType = 0;
  std::uint32_t rightCount = 0;
};
ProbeInfo DecodeProbeAnswer(std::span<const std::uint8_t> frame);

// Upgrade-mode frames from the board (14 bytes).
struct UpgradeCheck {
  std::uint32_t length = 0;
  ImageChecks checks;
};
UpgradeCheck DecodeUpgradeCheck(std::span<const std::uint8_t> frame);
struct BlockRequest {
  std::uint32_t start = 0;
  std::uint16_t count = 0;
};
BlockRequest DecodeBlockRequest(std::span<const std::uint8_t> frame);

enum class Mode { none, import, upgrade };

// Cuts whole frames out of the bytes the board sends. Import mode takes read
// answers (0D, 75 bytes) and import probe answers (0C, 28 bytes); upgrade
// mode takes 14-byte frames of any code. Leading noise and frames with a bad
// CRC are skipped; the bytes after the last frame are kept for the next read,
// so a frame split over reads or two frames in one read are all found.
class FrameReader {
 public:
  static constexpr std::size_t kMaxPending = 1024;

  void Feed(std::span<const std::uint8_t> bytes, Mode mode, std::vector<Bytes>& out);
  void Reset() { pending_.clear(); }
  std::size_t pending() const { return pending_.size(); }
  std::uint64_t crcErrors() const { return crcErrors_; }
  std::uint64_t overflows() const { return overflows_; }

 private:
  Bytes pending_;
  std::uint64_t crcErrors_ = 0;
  std::uint64_t overflows_ = 0;
};

}  // namespace veltora::ImportBoard
