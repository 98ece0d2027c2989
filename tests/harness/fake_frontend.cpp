// Stands in for the front-end program: records its arguments beside itself
// (one per line in args.txt) and stays alive until killed. Built for Linux and,
// as interface/PordaneSystem.exe, for Windows.
//
// On Linux it also ends when the test process that started the service
// (VELTORA_TEST_OWNER, set by the harness) is gone: a test that crashed or was
// killed leaves no front end behind. It does not watch the service itself, so
// the tests still see whether the service ends it.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string dir = self.substr(0, self.find_last_of("/\\") + 1);
  {
    std::ofstream out(dir + "args.txt", std::ios::app | std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n";
  }
#ifndef _WIN32
  if (const char* owner = std::getenv("VELTORA_TEST_OWNER")) {
    const long pid = std::strtol(owner, nullptr, 10);
    if (pid > 1)
      for (;;) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
  }
#endif
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
