// The port list file that stands in for the machine's port lists in tests;
// the same on every system.
#include <fstream>

#include "platform/os.h"
#include "platform/ports_detail.h"

namespace veltora::platform::detail {

std::vector<std::string> PortsFromFile(const std::string& path, bool ch340Only) {
  std::vector<std::string> out;
  std::ifstream in(U8Path(path));
  std::string line;
  static const std::string mark = " ch340";
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    bool ch340 = line.size() > mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0;
    if (ch340) line.resize(line.size() - mark.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line = line.substr(start);
    if (ch340Only && !ch340) continue;
    out.push_back(line);
  }
  return out;
}

}  // namespace veltora::platform::detail
