# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads,
# so std::thread and std::mutex work). The program is linked statically: it
# imports system DLLs only. Used by scripts/build-windows, also for the
# libraries it builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELTORA_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VELTORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTORA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELTORA_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELTORA_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries come from the mingw sysroot (zlib) and the prefix of
# scripts/build-windows, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${VELTORA_MINGW_TRIPLE} ${VELTORA_WIN_DEPS}/prefix)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTORA_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Beast objects exceed the 2^15 sections of plain COFF, and at -O0 the
# assembler runs out of room: -Og for debug builds.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and try_run go through Wine.
find_program(VELTORA_WINE wine)
if(VELTORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTORA_WINE})
endif()
