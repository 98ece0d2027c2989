#include "app/view/view.h"

namespace veltora::view {

void Init() {}
void Run() {}

}  // namespace veltora::view
