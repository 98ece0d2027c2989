# Libraries of the Windows build: the static archives that scripts/build-windows
# installs into its cache (VELTORA_WIN_DEPS), zlib from Debian's mingw package
# and the header-only Boost and nlohmann-json of the Debian packages. The
# targets carry the names the Linux build gets from find_package, so the
# packages' CMakeLists are the same on both systems. A library that is not
# built yet fails only the link, so compiling can start early.
if(NOT VELTORA_WIN_DEPS OR NOT EXISTS ${VELTORA_WIN_DEPS}/prefix/include)
  message(FATAL_ERROR "VELTORA_WIN_DEPS must name the library folder of scripts/build-windows "
                      "(scripts/build-windows --print-prefix)")
endif()
if(NOT VELTORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "The Windows build has no sanitizers: leave VELTORA_SANITIZE empty")
endif()

set(VELTORA_WIN_PREFIX ${VELTORA_WIN_DEPS}/prefix)
set(VELTORA_WIN_SYSROOT /usr/x86_64-w64-mingw32)

# Windows 10 API level; no min/max macros and no winsock.h from windows.h
# (Asio brings winsock2.h itself and refuses the old one).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

find_package(Threads REQUIRED)

function(veltora_win_lib target file)
  cmake_parse_arguments(L "" "" "DEFS;LINK" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${file}
    INTERFACE_INCLUDE_DIRECTORIES ${VELTORA_WIN_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFS}"
    INTERFACE_LINK_LIBRARIES "${L_LINK}")
endfunction()

function(veltora_win_headers target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VELTORA_WIN_DEPS}/sysinc)
endfunction()

veltora_win_lib(ZLIB::ZLIB ${VELTORA_WIN_SYSROOT}/lib/libz.a)
veltora_win_lib(SQLite::SQLite3 ${VELTORA_WIN_PREFIX}/lib/libsqlite3.a)
veltora_win_lib(OpenSSL::Crypto ${VELTORA_WIN_PREFIX}/lib/libcrypto.a
  LINK ws2_32 crypt32 bcrypt advapi32 user32 gdi32)
add_library(OpenSSL::Ed25519 INTERFACE IMPORTED GLOBAL)
set_property(TARGET OpenSSL::Ed25519 PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
veltora_win_lib(fmt::fmt ${VELTORA_WIN_PREFIX}/lib/libfmt.a)
veltora_win_lib(yaml-cpp ${VELTORA_WIN_PREFIX}/lib/libyaml-cpp.a DEFS YAML_CPP_STATIC_DEFINE)
veltora_win_lib(PkgConfig::RE2 ${VELTORA_WIN_PREFIX}/lib/libre2.a LINK Threads::Threads)
veltora_win_lib(PkgConfig::XLSXWRITER ${VELTORA_WIN_PREFIX}/lib/libxlsxwriter.a LINK ZLIB::ZLIB)
veltora_win_lib(PkgConfig::LIBARCHIVE ${VELTORA_WIN_PREFIX}/lib/libarchive.a
  DEFS LIBARCHIVE_STATIC LINK bcrypt advapi32)

veltora_win_headers(nlohmann_json::nlohmann_json)
veltora_win_headers(Boost::headers)
# Asio on Windows: Winsock and its extensions.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

# GoogleTest of the unit tests (tests/ asks find_package(GTest), which finds
# these first).
if(VELTORA_TESTS)
  veltora_win_lib(GTest::gtest ${VELTORA_WIN_PREFIX}/lib/libgtest.a LINK Threads::Threads)
  veltora_win_lib(GTest::gmock ${VELTORA_WIN_PREFIX}/lib/libgmock.a LINK GTest::gtest)
  veltora_win_lib(GTest::gtest_main ${VELTORA_WIN_PREFIX}/lib/libgtest_main.a LINK GTest::gtest)
  veltora_win_lib(GTest::gmock_main ${VELTORA_WIN_PREFIX}/lib/libgmock_main.a LINK GTest::gmock)
  set(GTest_FOUND TRUE)
  set(GTEST_FOUND TRUE)
endif()
