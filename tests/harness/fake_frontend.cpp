// Stands in for the front-end program: records its arguments beside itself
// (one per line in args.txt) and stays alive until killed. Built for Linux and,
// as interface/PordaneSystem.exe, for Windows.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string dir = self.substr(0, self.find_last_of("/\\") + 1);
  {
    std::ofstream out(dir + "args.txt", std::ios::app | std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n";
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
