#pragma once

namespace veltora::guninfo {

void Init();
void Run();

}  // namespace veltora::guninfo
