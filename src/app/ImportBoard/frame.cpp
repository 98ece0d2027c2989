/*
 * Builds the frames the link sends, decodes the board's probe, upgrade-check and block-request
 * answers, and cuts the board's frames out of the raw byte stream. Each built frame is the
 * six-byte header, then its payload, then a CRC appended last over every byte before it.
 * FrameReader::Feed keeps unfinished bytes in pending_ between calls, and sizeAt picks each
 * frame's length from the mode and the code byte.
 */
#include "app/ImportBoard/frame.h"

#include <algorithm>

#include "util/modbus/modbus.h"

namespace veltora::ImportBoard {
namespace {

void putLE16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLE32(Bytes& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The length field counts the code byte, F0 and the payload, not the CRC. For example,
// ImportReadInfo's 3-byte payload gives 5.
Bytes header(std::uint16_t length, std::uint8_t code) {
  Bytes b = {0x8A, 0x6A};
  putLE16(b, length);
  b.push_back(code);
  b.push_back(0xF0);
  return b;
}

// This must come after the whole payload, since the CRC covers every byte already in b.
void appendCrc(Bytes& b) { putLE16(b, modbus::CalculateCRC16(b, b.size())); }

// The caller passes at least six bytes.
bool isFrame(std::span<const std::uint8_t> f, std::uint8_t code) {
  return f[0] == 0x8A && f[1] == 0x6A && f[4] == code && f[5] == 0xF0 && modbus::CheckCrc16(f);
}

// The size of the frame that starts at `at` in this mode; 0 when the bytes
// there start none; nothing while the code byte has not come yet.
std::optional<std::size_t> sizeAt(std::span<const std::uint8_t> b, std::size_t at, Mode mode) {
  // In upgrade mode every 8A 6A start is taken as a 14-byte frame, whatever its code.
  if (mode == Mode::upgrade) return kUpgradeFrameSize;
  // The code byte has not arrived yet, so the start is kept rather than rejected.
  if (at + 4 >= b.size()) return std::nullopt;
  if (b[at + 4] == kCodeRead) return kReadAnswerSize;
  if (b[at + 4] == kCodeCount) return kProbeAnswerSize;
  return 0;
}

}  // namespace

// For example, bytes 01 02 FF give XOR FC and sum 02 (0x102 modulo 256).
ImageChecks Checks(std::span<const std::uint8_t> image) {
  ImageChecks c;
  for (std::uint8_t v : image) {
    c.xorCheck ^= v;
    c.addCheck = static_cast<std::uint8_t>(c.addCheck + v);
  }
  return c;
}

Bytes UpRequest(std::uint32_t length, ImageChecks checks) {
  Bytes b = header(8, kCodeUpgrade);
  putLE32(b, length);
  b.push_back(checks.xorCheck);
  b.push_back(checks.addCheck);
  appendCrc(b);
  return b;
}

Bytes SendUpData(std::span<const std::uint8_t> image, std::uint32_t start, std::uint16_t count) {
  const std::size_t size = image.size();
  // Image 1000 bytes, start 512, count 512: 1024 ≥ 1000, so this is the last block. It carries 488
  // bytes, the length field is 494 and the frame is 500 bytes.
  const bool last = std::size_t{start} + count >= size;
  const std::size_t carried = last ? size - start : count;
  Bytes b = header(static_cast<std::uint16_t>(carried + 6), kCodeBlock);
  putLE32(b, start);
  b.insert(b.end(), image.begin() + start, image.begin() + start + carried);
  // Only a short non-last block is padded to 522 bytes. The length field still counts carried
  // bytes only, and the CRC brings the frame to 524.
  if (!last) b.resize(kBlockFrameSize - 2, 0);
  appendCrc(b);
  return b;
}

Bytes ImportReadInfo(std::uint8_t address, std::uint16_t index) {
  Bytes b = header(5, kCodeRead);
  b.push_back(address);
  putLE16(b, index);
  appendCrc(b);
  return b;
}

Bytes CleanData(std::string_view importType) {
  Bytes b = header(4, kCodeCount);
  if (importType == "left") {
    b.push_back(0x00);
    b.push_back(0x01);
  } else if (importType == "right") {
    b.push_back(0x01);
    b.push_back(0x00);
  } else {
    b.push_back(0x00);
    b.push_back(0x00);
  }
  appendCrc(b);
  return b;
}

std::optional<Bytes> FindProbeAnswer(std::span<const std::uint8_t> bytes, std::uint8_t code, std::size_t size) {
  if (bytes.size() < size) return std::nullopt;
  // Scans backward from the last start that leaves `size` bytes, so the newest answer wins. The
  // first 8A 6A found from the end decides the result, and earlier ones are never tried.
  for (std::size_t i = bytes.size() - size + 1; i-- > 0;) {
    if (bytes[i] != 0x8A || bytes[i + 1] != 0x6A) continue;
    auto f = bytes.subspan(i, size);
    if (!isFrame(f, code)) return std::nullopt;
    return Bytes(f.begin(), f.end());
  }
  return std::nullopt;
}

ProbeInfo DecodeProbeAnswer(std::span<const std::uint8_t> f) {
  ProbeInfo p;
  if (f.size() < kProbeAnswerSize) return p;
  const std::uint16_t leftLast = le16(f, 14), rightLast = le16(f, 24);
  p.leftType = f[8];
  p.rightType = f[18];
  // A gun counts only when its byte at 6 (or 16) is nonzero and its last index is not 0xFFFF. Last
  // index 4 gives 5 records; widening to 32 bits keeps 0xFFFE + 1 exact.
  if (f[6] != 0 && leftLast != 0xFFFF) {
    p.left = true;
    p.leftAddress = f[7];
    p.leftCount = std::uint32_t{leftLast} + 1;
  }
  if (f[16] != 0 && rightLast != 0xFFFF) {
    p.right = true;
    p.rightAddress = f[17];
    p.rightCount = std::uint32_t{rightLast} + 1;
  }
  return p;
}

UpgradeCheck DecodeUpgradeCheck(std::span<const std::uint8_t> f) {
  if (f.size() < kUpgradeFrameSize) return {};
  return {le32(f, 6), {f[10], f[11]}};
}

BlockRequest DecodeBlockRequest(std::span<const std::uint8_t> f) {
  if (f.size() < kUpgradeFrameSize) return {};
  return {le32(f, 6), le16(f, 10)};
}

void FrameReader::Feed(std::span<const std::uint8_t> bytes, Mode mode, std::vector<Bytes>& out) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (mode == Mode::none) {
    pending_.clear();
    return;
  }
  // Indices below are into pending_, which already includes this call's bytes.
  std::span<const std::uint8_t> b(pending_);
  std::size_t consumed = 0;                // bytes before this are done with
  std::optional<std::size_t> incomplete;   // first start still waiting for bytes
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != 0x8A) continue;
    if (i + 1 >= b.size()) {
      if (!incomplete) incomplete = i;
      break;
    }
    if (b[i + 1] != 0x6A) continue;
    auto size = sizeAt(b, i, mode);
    // An unknown code is skipped one byte at a time, so a real start inside it is still found.
    if (size && *size == 0) continue;
    if (!size || i + *size > b.size()) {
      // Only the earliest unfinished start is remembered. Scanning goes on so that a later whole
      // frame is still taken.
      if (!incomplete) incomplete = i;
      continue;
    }
    auto f = b.subspan(i, *size);
    // A bad CRC discards just this start byte; the frame's other bytes are scanned again.
    if (!modbus::CheckCrc16(f) || (mode == Mode::import && f[5] != 0xF0)) {
      ++crcErrors_;
      continue;
    }
    // A whole frame: whatever waited before it was noise.
    out.emplace_back(f.begin(), f.end());
    consumed = i + *size;
    incomplete.reset();
    // The loop's ++i resumes right after the frame.
    i = consumed - 1;
  }
  // Example: a frame ends at 75 and an unfinished start waits at 80, so bytes from 80 are kept.
  // With no unfinished start, everything is dropped.
  std::size_t keepFrom = incomplete ? *incomplete : b.size();
  keepFrom = std::max(keepFrom, consumed);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
  // More than 1024 unfinished bytes are thrown away whole.
  if (pending_.size() > kMaxPending) {
    pending_.clear();
    ++overflows_;
  }
}

}  // namespace veltora::ImportBoard
