#pragma once

namespace veltora::liquid {

void Init();
void Run();

}  // namespace veltora::liquid
