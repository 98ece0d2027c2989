// Fuzz target of the import board's frame reader and decoders: any bytes in
// either mode, read in two pieces at a cut the input chooses, as the link
// reads them. Built as a libFuzzer binary by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/ImportBoard/frame.h"
#include "util/modbus/modbus.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltora::ImportBoard;
  namespace modbus = veltora::modbus;
  if (size == 0) return 0;
  const Mode mode = data[0] % 3 == 0 ? Mode::none : data[0] % 3 == 1 ? Mode::import : Mode::upgrade;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : (data[0] / 3u) % (in.size() + 1);
  FrameReader reader;
  std::vector<Bytes> frames;
  reader.Feed(in.first(cut), mode, frames);
  require(reader.pending() <= FrameReader::kMaxPending);
  reader.Feed(in.subspan(cut), mode, frames);
  require(reader.pending() <= FrameReader::kMaxPending);
  for (const Bytes& f : frames) {
    require(mode != Mode::none && f.size() >= 8 && f[0] == 0x8A && f[1] == 0x6A && modbus::CheckCrc16(f));
    if (mode == Mode::import) {
      require(f.size() == kReadAnswerSize || f.size() == kProbeAnswerSize);
      (void)DecodeProbeAnswer(f);
    } else {
      require(f.size() == kUpgradeFrameSize);
      (void)DecodeUpgradeCheck(f);
      (void)DecodeBlockRequest(f);
    }
  }
  for (auto [code, want] : {std::pair{kCodeCount, kProbeAnswerSize}, std::pair{kCodeUpgradeProbe, kUpgradeProbeAnswerSize}}) {
    if (auto answer = FindProbeAnswer(in, code, want)) {
      require(answer->size() == want && modbus::CheckCrc16(*answer));
      (void)DecodeProbeAnswer(*answer);
    }
  }
  // The decoders also take what is too short.
  (void)DecodeProbeAnswer(in);
  (void)DecodeUpgradeCheck(in);
  (void)DecodeBlockRequest(in);
  return 0;
}
