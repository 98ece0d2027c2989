// Issuer frames on the wire: the frames the link sends, the scrambling of
// forwarded commands with the link key, and the extraction of one frame from
// the bytes held. Pure functions; the link task feeds them its buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltora::cardIssuer {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 256>;

inline constexpr std::uint8_t kIssuerAddress = 0x67;
inline constexpr std::size_t kReceiveBuffer = 1024;

// Heartbeat, also the port probe (`HeartInfo`): 67 3E 00 00 00 00 CRC.
Bytes HeartInfo();
// Version request: 67 63, the low 32 bits of the card user number, CRC.
Bytes GetVersion(std::int64_t userId);
// Key frame: 67 50 10 00, the 256 key bytes in clear, CRC.
Bytes GetKey(const Key& key);

// A fresh link key from the system's cryptographic source: 256 bytes, each
// uniform in 0..254. False when the source failed (`key` is then unusable).
bool DrawKey(Key& key);

// Byte i plus / minus key[i mod 256], modulo 256.
void CardEncipher(std::span<std::uint8_t> bytes, const Key& key);
void CardDecrypt(std::span<std::uint8_t> bytes, const Key& key);

// Forward frame of one inner command: 67 51 LEN, then the sequence byte and
// the command scrambled together (LEN = command size + 1), CRC. Empty when
// the command does not fit in one frame.
Bytes encipherFrame(std::uint8_t sequence, std::span<const std::uint8_t> command, const Key& key);

// The fourteen reply codes the link accepts.
bool funcCodeCheck(std::uint8_t code);

enum class Take {
  discard,  // nothing usable: the bytes held are dropped
  more,     // a frame has begun: keep the bytes and read on
  frame,    // `frame` holds one frame with a correct CRC
};
enum class Why { none, tooShort, noHeader, badCrc };

struct Unpacked {
  Take take = Take::discard;
  Why why = Why::none;  // for `discard`
  Bytes frame;
};

// The first frame of the bytes held (`unpack`): the first 0x67 followed by an
// accepted code decides; every length is checked against what is held.
Unpacked unpack(std::span<const std::uint8_t> held);

// The receive side's buffer (`backBuf`): bytes are appended read by read;
// each read ends with one frame taken or the bytes dropped, except while a
// frame has begun and waits for more.
class FrameReader {
 public:
  enum class Event { frame, tooShort, noHeader, badCrc, overflow };
  // Takes the bytes of one read; gives what they complete, nothing while a
  // frame waits for more bytes.
  std::optional<Event> Feed(std::span<const std::uint8_t> bytes, Bytes& frame);
  std::size_t held() const { return held_.size(); }
  void Reset() { held_.clear(); }

 private:
  Bytes held_;
};

// True when a probe answer holds a heartbeat reply: the last 67 3E from which
// 8 bytes are present, with its correct CRC.
bool LookForCardUartUnpack(std::span<const std::uint8_t> bytes);

// Version of a 0x63 reply: bytes 2 to 5, big-endian, in decimal.
std::string VersionText(std::span<const std::uint8_t> frame);

// Which forward replies count by their sequence byte. The issuer answers
// under the number the command carried. An issuer seen to number its replies
// on its own (kForeignInARow replies in a row, each otherwise valid, under
// another byte) is held instead to a byte not accepted since the last key
// exchange, so that a replayed reply still finds no taker; the bytes kept
// are the last kRemembered, because such a counter wraps at 256.
class SequenceRule {
 public:
  static constexpr int kForeignInARow = 3;
  static constexpr std::size_t kRemembered = 128;
  enum class Verdict { accept, foreign, repeated };

  // `sent`: the byte of the waiting command; `got`: the reply's.
  Verdict Check(std::uint8_t sent, std::uint8_t got);
  void KeyExchanged() { accepted_.clear(); }
  bool ownNumbering() const { return own_; }

 private:
  bool seen(std::uint8_t b) const;
  void remember(std::uint8_t b);

  bool own_ = false;
  int foreignInARow_ = 0;
  std::deque<std::uint8_t> accepted_;
};

}  // namespace veltora::cardIssuer
