#pragma once

namespace veltora::view {

void Init();
void Run();
// The orderly end of the service, as the operation "exit" runs it; never returns.
[[noreturn]] void Shutdown();

}  // namespace veltora::view
