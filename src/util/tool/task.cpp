#include "util/tool/task.h"

#include <exception>
#include <thread>

namespace veltora::tool {
namespace {

void runForever(void (*body)(), void (*onFailure)(const char*)) {
  for (;;) {
    try {
      body();
    } catch (const std::exception& e) {
      onFailure(e.what());
    } catch (...) {
      onFailure("unknown failure");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void LongLived(void (*body)(), void (*onFailure)(const char*)) {
  std::thread([body, onFailure] { runForever(body, onFailure); }).detach();
}

}  // namespace veltora::tool
