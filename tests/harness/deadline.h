// Deadlines of the end-to-end waits. Each is written for an ASan build on an
// idle machine; the runner (scripts/test) stretches all of them by one factor,
// VELTORA_TEST_DEADLINE_FACTOR, that it sets from the build (ThreadSanitizer,
// Wine) and the machine (VELTORA_TEST_SLOWDOWN). Unset, the factor is 1.
#pragma once

#include <chrono>
#include <cstdlib>

namespace veltora::test {

inline double DeadlineFactor() {
  static const double factor = [] {
    const char* v = std::getenv("VELTORA_TEST_DEADLINE_FACTOR");
    double f = v ? std::strtod(v, nullptr) : 1.0;
    return f >= 1.0 ? f : 1.0;  // never shorter than written
  }();
  return factor;
}

// `base` stretched by the factor.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * DeadlineFactor()));
}

// Seconds, for messages that say how long a wait lasted.
inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace veltora::test
