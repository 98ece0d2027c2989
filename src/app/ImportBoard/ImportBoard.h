#pragma once

namespace veltora::ImportBoard {

void Init();
void Run();

}  // namespace veltora::ImportBoard
