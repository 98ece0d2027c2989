# veltora_package(<name> SOURCES ... DEPS ... [PCH none]): one static library per package.
# The package path of log lines comes from the source folder, so every package
# is compiled from its own folder under src/.
function(veltora_package name)
  cmake_parse_arguments(P "" "PCH" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vt_${name} STATIC ${P_SOURCES})
  target_include_directories(vt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vt_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  # Precompiled standard headers (cmake/Pch.cmake), unless the package's own
  # libraries add flags that change them (PCH none).
  if(NOT P_PCH STREQUAL "none")
    veltora_use_pch(vt_${name})
  endif()
endfunction()

# veltora_test(<name> SOURCES ... DEPS ...): one GoogleTest executable under CTest.
function(veltora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  # The Windows build runs under Wine only the tests that need neither the
  # harness nor a simulator: those fork, use pseudo-terminals and start
  # Linux programs.
  if(WIN32)
    foreach(dep IN LISTS T_DEPS)
      if(dep MATCHES "^vt_(harness|client|sim_)")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  veltora_test_program(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # ThreadSanitizer slows a whole service down several times.
  if(VELTORA_SANITIZE STREQUAL "thread")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  # Cross-built tests are listed when ctest runs (through Wine), not at build time.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# veltora_static_program(<target>): links the archives of the system libraries
# and the C++ runtime in (cmake/Deps.cmake says why). The Windows build links
# every library from its archive already.
function(veltora_static_program target)
  if(NOT WIN32 AND VELTORA_SANITIZE STREQUAL "")
    set_property(TARGET ${target} PROPERTY VELTORA_STATIC_LIBS ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# veltora_test_program(<target>): the compile settings of a test program. Its
# own units (test bodies, fixtures) are compiled at -O1 outside Debug builds:
# the code under test keeps the build type's flags in its libraries and in
# the service binary, and the test code gains nothing from -O3 but compile time.
function(veltora_test_program target)
  veltora_use_pch(${target})
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()
