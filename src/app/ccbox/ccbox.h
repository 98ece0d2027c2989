#pragma once

namespace veltora::ccbox {

void Init();
void Run();

}  // namespace veltora::ccbox
