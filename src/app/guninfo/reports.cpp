// Frames the gun sends or answers for other work of the gun manager: the gun
// reports (0x25) and the tank record (0x1E). Their decoding is added by that
// work; until then they are accepted and left alone.
#include "app/guninfo/internal.h"

namespace veltora::guninfo {

void boardReport(const eventbus::Bytes&) {}

void AnalyzeLiquidInfoNew(const std::uint8_t*, std::size_t, int) {}

}  // namespace veltora::guninfo
