#pragma once

namespace veltora::view {

void Init();
void Run();

}  // namespace veltora::view
