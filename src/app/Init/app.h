// The start-up and run order of the whole service, in one place.
#pragma once

namespace veltora::app {

// Steps 5 to 16 of start-up: configuration and error log, buses, databases,
// then every component's Init in the fixed order, then the diagnostics
// listener. Returns the process exit status to use when start-up must stop,
// or -1 to go on.
int Init();

// Starts every component's tasks, then serves the API; returns when no API
// port could be kept.
void Run();

// The diagnostics listener (loopback, every path answers 404).
void StartDiagnostics(int port);

}  // namespace veltora::app
