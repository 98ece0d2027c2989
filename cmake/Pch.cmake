# Precompiled standard headers: the part of the library that nearly every unit
# parses, compiled once per build folder by a target of its own that carries
# only the global flags (build type, sanitizers, the Windows definitions), and
# reused by the packages and the test programs, so one build folder never
# mixes flags. A unit whose flags would change these headers is told so by
# g++ (-Winvalid-pch) and parses them itself. nlohmann/json and GoogleTest
# stay out: loading them precompiled costs a unit about as much as parsing
# them, and a unit that does not use the tree should not see it.
# g++ only (also the mingw cross build); clang checks a reused header against
# every flag of the unit, and the fuzz targets add their own.
option(VELTORA_PCH "Precompiled standard headers (g++)" ON)
if(VELTORA_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VELTORA_PCH OFF)
endif()

if(VELTORA_PCH)
  set(src ${CMAKE_BINARY_DIR}/pch/std.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled standard headers are built beside this unit.\n")
  add_library(vt_pch_std OBJECT ${src})
  target_precompile_headers(vt_pch_std PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
    <vector>)
endif()

# veltora_use_pch(<target>): <target> compiles with the precompiled standard headers.
function(veltora_use_pch target)
  if(VELTORA_PCH)
    target_precompile_headers(${target} REUSE_FROM vt_pch_std)
  endif()
endfunction()
