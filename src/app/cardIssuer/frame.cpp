/*
 * Builds the frames sent to the issuer, scrambles forwarded commands with the 256-byte link key,
 * and takes one CRC-checked frame out of the received bytes. FrameReader keeps bytes across reads
 * and passes them to unpack. unpack stops at the first 0x67 followed by an accepted code, gets
 * that frame's size from getFuncLength and checks its CRC. SequenceRule decides whether a forward
 * reply's sequence byte is taken, and switches for good to a no-repeat rule once the issuer
 * numbers its replies on its own.
 */
#include "app/cardIssuer/frame.h"


#include <cerrno>

#include "platform/os.h"
#include "util/modbus/modbus.h"

namespace veltora::cardIssuer {
namespace {

Bytes withCrc(Bytes body) {
  modbus::AppendCRC16(body);
  return body;
}

// Total length, CRC included, of the frame at `at`; 0 while unknown.
std::size_t getFuncLength(std::span<const std::uint8_t> held, std::size_t at) {
  // Reading held[at + 1] relies on the caller's at + 1 < n. A 0x51 frame is LEN plus address,
  // code, LEN byte and two CRC bytes, so LEN 4 gives 9. While its LEN byte is not held yet the
  // result is 0, which makes the caller wait for more.
  switch (held[at + 1]) {
    case 0x3E: case 0x3F: case 0x50: case 0x63: return 8;
    case 0x45: return 27;
    case 0x51: return at + 2 < held.size() ? std::size_t{held[at + 2]} + 5 : 0;
    default: return 5;
  }
}

}  // namespace

Bytes HeartInfo() { return withCrc({kIssuerAddress, 0x3E, 0x00, 0x00, 0x00, 0x00}); }

Bytes GetVersion(std::int64_t userId) {
  // Keeps the low 32 bits and sends them most significant byte first.
  auto u = static_cast<std::uint32_t>(userId);
  return withCrc({kIssuerAddress, 0x63, static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                  static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
}

Bytes GetKey(const Key& key) {
  Bytes b = {kIssuerAddress, 0x50, 0x10, 0x00};
  b.insert(b.end(), key.begin(), key.end());
  return withCrc(std::move(b));
}

bool DrawKey(Key& key) {
  std::size_t filled = 0;
  std::uint8_t pool[512];
  while (filled < key.size()) {
    // Draws another pool only when rejecting 0xFF left the key short.
    if (!platform::RandomBytes(pool, sizeof pool)) return false;
    // Rejecting 255 keeps the other values equally likely.
    for (std::size_t i = 0; i < sizeof pool && filled < key.size(); ++i)
      if (pool[i] != 0xFF) key[filled++] = pool[i];
  }
  return true;
}

void CardEncipher(std::span<std::uint8_t> bytes, const Key& key) {
  // The uint8 cast wraps the sum, so 0xF0 plus 0x20 gives 0x10; CardDecrypt's subtraction undoes
  // it.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] + key[i % 256]);
}

void CardDecrypt(std::span<std::uint8_t> bytes, const Key& key) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] - key[i % 256]);
}

Bytes encipherFrame(std::uint8_t sequence, std::span<const std::uint8_t> command, const Key& key) {
  // LEN is one byte covering the sequence byte too, so 254 command bytes is the most that fits.
  if (command.size() + 1 > 255) return {};
  Bytes p;
  p.reserve(command.size() + 1);
  p.push_back(sequence);
  p.insert(p.end(), command.begin(), command.end());
  CardEncipher(p, key);
  Bytes frame = {kIssuerAddress, 0x51, static_cast<std::uint8_t>(p.size())};
  frame.insert(frame.end(), p.begin(), p.end());
  return withCrc(std::move(frame));
}

bool funcCodeCheck(std::uint8_t code) {
  switch (code) {
    case 0x3E: case 0x3F: case 0x50: case 0x63: case 0x45: case 0x51: case 0xD1:
    case 0x42: case 0xBE: case 0xBF: case 0xC2: case 0xC5: case 0xD0: case 0xE3:
      return true;
    default:
      return false;
  }
}

Unpacked unpack(std::span<const std::uint8_t> held) {
  const std::size_t n = held.size();
  // Fewer than 4 bytes are discarded rather than kept for more.
  if (n < 4) return {Take::discard, Why::tooShort, {}};
  for (std::size_t at = 0; at + 1 < n; ++at) {
    if (held[at] != kIssuerAddress || !funcCodeCheck(held[at + 1])) continue;
    std::size_t length = getFuncLength(held, at);
    if (length == 0 || n - at < length) return {Take::more, Why::none, {}};
    auto frame = held.subspan(at, length);
    if (!modbus::CheckCrc16(frame)) return {Take::discard, Why::badCrc, {}};
    return {Take::frame, Why::none, Bytes(frame.begin(), frame.end())};
  }
  return {Take::discard, Why::noHeader, {}};
}

std::optional<FrameReader::Event> FrameReader::Feed(std::span<const std::uint8_t> bytes, Bytes& frame) {
  // Checked before appending: a read that would pass 1024 bytes drops everything held, that read
  // included.
  if (held_.size() + bytes.size() > kReceiveBuffer) {
    held_.clear();
    return Event::overflow;
  }
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  Unpacked u = unpack(held_);
  if (u.take == Take::more) return std::nullopt;
  // The issuer answers one request at a time: what follows a frame is dropped.
  held_.clear();
  if (u.take == Take::frame) {
    frame = std::move(u.frame);
    return Event::frame;
  }
  switch (u.why) {
    case Why::tooShort: return Event::tooShort;
    case Why::badCrc: return Event::badCrc;
    default: return Event::noHeader;
  }
}

bool LookForCardUartUnpack(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return false;
  // Counts down from size - 8, so only the last 67 3E with 8 bytes after it is CRC-checked. With
  // 10 bytes, the starts tried are 2, 1 and 0.
  for (std::size_t at = bytes.size() - 8 + 1; at-- > 0;) {
    if (bytes[at] == kIssuerAddress && bytes[at + 1] == 0x3E) return modbus::CheckCrc16(bytes.subspan(at, 8));
  }
  return false;
}

std::string VersionText(std::span<const std::uint8_t> frame) {
  if (frame.size() < 6) return {};
  // For example, bytes 00 00 01 2C give "300".
  std::uint32_t v = (std::uint32_t{frame[2]} << 24) | (std::uint32_t{frame[3]} << 16) |
                    (std::uint32_t{frame[4]} << 8) | frame[5];
  return std::to_string(v);
}

SequenceRule::Verdict SequenceRule::Check(std::uint8_t sent, std::uint8_t got) {
  if (!own_) {
    if (got == sent) {
      foreignInARow_ = 0;
      remember(got);
      return Verdict::accept;
    }
    // The third mismatch in a row does not return here. It sets own_, and that same reply is then
    // judged by the repeat rule below.
    if (++foreignInARow_ < kForeignInARow) return Verdict::foreign;
    own_ = true;
  }
  // Once own_ is set, `sent` is ignored: any byte outside the remembered ones is accepted.
  if (seen(got)) return Verdict::repeated;
  remember(got);
  return Verdict::accept;
}

bool SequenceRule::seen(std::uint8_t b) const {
  for (std::uint8_t a : accepted_)
    if (a == b) return true;
  return false;
}

void SequenceRule::remember(std::uint8_t b) {
  accepted_.push_back(b);
  if (accepted_.size() > kRemembered) accepted_.pop_front();
}

}  // namespace veltora::cardIssuer
