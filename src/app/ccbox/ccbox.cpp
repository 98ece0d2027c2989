#include "app/ccbox/ccbox.h"

namespace veltora::ccbox {

void Init() {}
void Run() {}

}  // namespace veltora::ccbox
