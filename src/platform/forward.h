// Functions of a shared library that a program loads at their first call
// instead of at its start: each one forwards to the library's function of
// its name, or answers `unavailable` when the library or the function cannot
// be had, the reason told to `report` once.
#pragma once

#include <string>

#include "platform/os.h"

namespace veltora::platform {

inline void* ForwardTarget(const char* library, const char* name, void (*report)(const std::string& why)) {
  std::string err;
  void* f = LibraryFunction(library, name, err);
  if (f == nullptr) report(err);
  return f;
}

}  // namespace veltora::platform

#define VELTORA_FORWARD_TO(library, report, ret, name, params, args, unavailable)                  \
  ret name params {                                                                               \
    static const auto f =                                                                         \
        reinterpret_cast<decltype(&::name)>(::veltora::platform::ForwardTarget(library, #name, report)); \
    if (f == nullptr) return unavailable;                                                         \
    return f args;                                                                                \
  }
