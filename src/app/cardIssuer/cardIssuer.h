#pragma once

namespace veltora::cardIssuer {

void Init();
void Run();

}  // namespace veltora::cardIssuer
