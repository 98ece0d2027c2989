#include "app/liquid/liquid.h"

namespace veltora::liquid {

void Init() {}
void Run() {}

}  // namespace veltora::liquid
