#pragma once

namespace veltora::database {

void Init();
void Run();

}  // namespace veltora::database
