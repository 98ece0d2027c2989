// Box frames on the wire: the frames the link builds, the Base64 + NUL pieces
// the box sends, and the extraction of one frame from a decoded piece. Pure
// functions and one parser with explicit state; the link task feeds it bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::ccbox {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kBoxAddress = 0x66;

// Probe: write 0 to register 0x00CE of the box (CRC included).
inline constexpr std::array<std::uint8_t, 11> kProbe = {0x66, 0x10, 0x00, 0xCE, 0x00, 0x01, 0x02, 0x00, 0x00, 0x38, 0x4C};
// Version request `CConVersion` (CRC included).
inline constexpr std::array<std::uint8_t, 8> CConVersion = {0x66, 0x30, 0x00, 0x00, 0x00, 0x00, 0x49, 0xD9};

// The fifteen function codes the link knows.
bool IsKnownFunc(std::uint8_t code);

// Length, CRC included, of the frame that starts at `frame[0]` (its address),
// by its function code; empty when the code is unknown or the bytes that give
// the length have not come yet.
std::optional<std::size_t> getFuncLength(std::span<const std::uint8_t> frame);

enum class UnpackError {
  none,
  tooShort,       // fewer than 4 bytes
  noFrameStart,   // no address followed by a known function code
  unknownLength,  // the length bytes are missing
  incomplete,     // fewer bytes than the frame's length
  badCrc,
};

struct Unpacked {
  Bytes frame;  // empty unless `error` is none
  UnpackError error = UnpackError::none;
};

// The first frame of one decoded piece (`CCUnpack`): leading noise is
// skipped, the first address-and-code position alone decides, and bytes after
// the frame are dropped.
Unpacked CCUnpack(std::span<const std::uint8_t> piece);

// Strict standard Base64 with padding: a length that is no multiple of 4, a
// character outside the alphabet or padding anywhere but at the end fails.
std::optional<Bytes> DecodeBase64(std::string_view text);

// True when `bytes` hold a probe answer (`LookForCCUartUnpack`): the first
// 66 10 CE from which 8 bytes are present, ending with its correct CRC.
bool LookForCCUartUnpack(std::span<const std::uint8_t> bytes);

// The version of a 0x30 answer: bytes 2 to 5, big-endian, as decimal digits.
std::string VersionText(std::span<const std::uint8_t> frame);

// Splits the box's byte stream into pieces at each zero byte, decodes them and
// extracts their frames.
class PieceReader {
 public:
  static constexpr std::size_t kMaxPending = 4096;

  struct Event {
    enum class Kind { frame, badBase64, noFrame, overflow } kind;
    Bytes frame;                              // for `frame`
    UnpackError why = UnpackError::none;      // for `noFrame`
  };

  // Takes the bytes of one read; appends what they complete to `out`.
  void Feed(std::span<const std::uint8_t> bytes, std::vector<Event>& out);
  void Reset() { pending_.clear(); }
  std::size_t pending() const { return pending_.size(); }

 private:
  Bytes pending_;
};

}  // namespace veltora::ccbox
