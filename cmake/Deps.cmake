if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DepsWindows.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# The service program links in every library that Debian ships as an archive
# (veltora_static_program): loading some twenty shared libraries (libarchive
# alone brings libxml2, ICU and five compressors) and relocating them took
# most of its start-up. Every other program, and every sanitized build, links
# the shared libraries. Debian has libxlsxwriter only as a shared library: a
# static program loads it (with the libcrypto, minizip and zlib it brings)
# when it writes its first workbook (workbook/xlsxwriterOnDemand.cpp). Nor
# has it an archive of libfmt: its implementation is compiled here
# (cmake/fmt.cpp) for the static programs.
set(VELTORA_STATIC_LIBS "$<BOOL:$<TARGET_PROPERTY:VELTORA_STATIC_LIBS>>")

# veltora_system_lib(<target> <name> [LINK ...]): lib<name> of the system under
# the target name the packages use, from its archive in a static program.
function(veltora_system_lib target name)
  cmake_parse_arguments(L "" "" "LINK" ${ARGN})
  find_library(VELTORA_${name}_SHARED NAMES lib${name}.so REQUIRED)
  find_library(VELTORA_${name}_STATIC NAMES lib${name}.a REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
    "$<IF:${VELTORA_STATIC_LIBS},${VELTORA_${name}_STATIC},${VELTORA_${name}_SHARED}>" ${L_LINK})
endfunction()

veltora_system_lib(SQLite::SQLite3 sqlite3 LINK m Threads::Threads ${CMAKE_DL_LIBS})
veltora_system_lib(yaml-cpp yaml-cpp)
veltora_system_lib(PkgConfig::RE2 re2 LINK Threads::Threads)
veltora_system_lib(PkgConfig::LIBARCHIVE archive)
veltora_system_lib(OpenSSL::Crypto crypto LINK Threads::Threads ${CMAKE_DL_LIBS})
# Of OpenSSL a static program links the digests and Base64, which need no
# set-up; the Ed25519 check of a release would bring the provider tables,
# whose relocation took a third of a millisecond of every start: it loads the
# shared library when it checks its first release (upgrade/cryptoOnDemand.cpp).
get_filename_component(VELTORA_CRYPTO_LIBRARY ${VELTORA_crypto_SHARED} REALPATH)
get_filename_component(VELTORA_CRYPTO_LIBRARY ${VELTORA_CRYPTO_LIBRARY} NAME)
add_library(OpenSSL::Ed25519 INTERFACE IMPORTED GLOBAL)
set_property(TARGET OpenSSL::Ed25519 PROPERTY INTERFACE_LINK_LIBRARIES
  "$<IF:${VELTORA_STATIC_LIBS},vt_cryptoOnDemand,${VELTORA_crypto_SHARED}>")
veltora_system_lib(ZLIB::ZLIB z)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(XLSXWRITER REQUIRED xlsxwriter)
find_library(VELTORA_xlsxwriter_SHARED NAMES libxlsxwriter.so REQUIRED)
get_filename_component(VELTORA_XLSXWRITER_LIBRARY ${VELTORA_xlsxwriter_SHARED} REALPATH)
get_filename_component(VELTORA_XLSXWRITER_LIBRARY ${VELTORA_XLSXWRITER_LIBRARY} NAME)
add_library(PkgConfig::XLSXWRITER INTERFACE IMPORTED GLOBAL)
set_property(TARGET PkgConfig::XLSXWRITER PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${XLSXWRITER_INCLUDE_DIRS})
set_property(TARGET PkgConfig::XLSXWRITER PROPERTY INTERFACE_LINK_LIBRARIES
  "$<IF:${VELTORA_STATIC_LIBS},vt_xlsxwriterOnDemand,${VELTORA_xlsxwriter_SHARED}>")

find_library(VELTORA_fmt_SHARED NAMES libfmt.so REQUIRED)
add_library(veltora_fmt STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)
target_compile_definitions(veltora_fmt PUBLIC FMT_SHARED)
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_SHARED)
set_property(TARGET fmt::fmt PROPERTY INTERFACE_LINK_LIBRARIES "$<IF:${VELTORA_STATIC_LIBS},veltora_fmt,${VELTORA_fmt_SHARED}>")
