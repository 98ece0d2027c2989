// Fuzz target of the box frame parser: any bytes, read in two pieces at a cut
// the input chooses. Built as a libFuzzer binary with clang; the unit tests
// run it over generated input with any compiler.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/ccbox/frame.h"
#include "util/modbus/modbus.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltora::ccbox;
  namespace modbus = veltora::modbus;
  std::span<const std::uint8_t> in(data, size);
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  PieceReader reader;
  std::vector<PieceReader::Event> events;
  reader.Feed(in.first(cut), events);
  require(reader.pending() <= PieceReader::kMaxPending);
  reader.Feed(in.subspan(cut), events);
  require(reader.pending() <= PieceReader::kMaxPending);
  for (const auto& e : events) {
    if (e.kind != PieceReader::Event::Kind::frame) continue;
    const Bytes& f = e.frame;
    require(f.size() >= 5 && modbus::CheckCrc16(f));
    require((f[0] >= 1 && f[0] <= 32) || f[0] == kBoxAddress);
    require(getFuncLength(f) == f.size());
    (void)VersionText(f);
  }
  auto u = CCUnpack(in);
  require(u.error == UnpackError::none ? modbus::CheckCrc16(u.frame) : u.frame.empty());
  (void)LookForCCUartUnpack(in);
  (void)VersionText(in);
  return 0;
}
