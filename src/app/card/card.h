#pragma once

namespace veltora::card {

void Init();
void Run();

}  // namespace veltora::card
