/*
 * Defines Init and Run, both with empty bodies that return at once.
 */
#include "app/guninfo/guninfo.h"

namespace veltora::guninfo {

void Init() {}
void Run() {}

}  // namespace veltora::guninfo
