// Shared by the Windows sources of the layer only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/detail.h"

namespace veltora::platform::win {

using detail::Narrow;
using detail::Widen;

// The system's message for an error code, without the trailing line end.
std::string ErrorText(DWORD code);
// Sets errno from a Win32 error code (for the POSIX-style calls).
void SetErrno(DWORD code);
// A path for the Win32 calls: UTF-16, '/' turned into '\'.
std::wstring WidePath(std::string_view utf8);
// A path for the service: UTF-8, '\' turned into '/'.
std::string ServicePath(std::wstring_view wide);

// Descriptor-sized stand-ins for handles, for interfaces that carry an int.
int AddHandle(HANDLE h);
HANDLE GetHandle(int id);
void RemoveHandle(int id);

}  // namespace veltora::platform::win
