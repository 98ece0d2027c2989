#include <cstdio>
#include <cstdlib>

#include "app/Init/app.h"
#include "platform/os.h"
#include "util/tool/system.h"
#include "util/tool/tool.h"

int main() {
  using namespace veltora;
  // A peer that goes away mid-write must not end the service, nor a stop
  // request of the system before the service has shut down.
  veltora::platform::IgnoreBrokenPipe();
  veltora::platform::CatchStopRequests();
  veltora::platform::ReturnLargeBlocksAtOnce();
  tool::RunModeSelect("release");
  tool::AppRunTimeCheck();
  (void)tool::PreventSleep();
  if (int status = app::Init(); status >= 0) return status;
  app::Run();
  // No API port could be kept. The component tasks are still running: end
  // the process without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
