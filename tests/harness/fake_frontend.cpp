// Stands in for the front-end program: records its arguments beside itself
// (one per line in args.txt) and stays alive until killed.
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/') + 1);
  {
    std::ofstream out(dir + "args.txt", std::ios::app);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n";
  }
  for (;;) pause();
}
