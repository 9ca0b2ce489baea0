# Build conventions shared by every folder of the tree.

# Options every target of the tree gets.
add_library(kelvane_options INTERFACE)
target_include_directories(kelvane_options INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_options(kelvane_options INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wformat -Wformat-security
  -Wmissing-declarations -Wundef)
target_compile_definitions(kelvane_options INTERFACE _GNU_SOURCE)
if(KELVANE_WERROR)
  target_compile_options(kelvane_options INTERFACE -Werror)
endif()
if(KELVANE_SANITIZE)
  target_compile_options(kelvane_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(kelvane_options INTERFACE -fsanitize=address,undefined)
endif()
find_package(Threads REQUIRED)
target_link_libraries(kelvane_options INTERFACE Threads::Threads m)

# The system's own code: no exceptions, no RTTI.
add_library(kelvane_system_options INTERFACE)
target_link_libraries(kelvane_system_options INTERFACE kelvane_options)
target_compile_options(kelvane_system_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# Adds DIR when it has a CMakeLists.txt, and every folder below it that has
# one (tests/platform/os/sync, programs/kelvane/config, ...).
function(kelvane_add_subdirectories dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      kelvane_add_subdirectories(${child})
    endif()
  endforeach()
endfunction()

# kelvane_library(NAME SOURCES ... [DEPS ...] [NOT_SYSTEM])
# A static library of the system's code; DEPS are public.
function(kelvane_library name)
  cmake_parse_arguments(A "NOT_SYSTEM" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC kelvane_options)
  if(NOT A_NOT_SYSTEM)
    # Private: tests and the simulated board that link a system library keep
    # exceptions and RTTI for themselves.
    target_link_libraries(${name} PRIVATE kelvane_system_options)
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# kelvane_program(NAME SOURCES ... DEPS ...): a program in build/bin.
function(kelvane_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvane_system_options ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# kelvane_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [NO_EMULATOR])
# A GoogleTest binary run by CTest (under qemu-arm when cross-compiling).
# Label "root" marks tests that need root (namespaces, real-time scheduling);
# NO_EMULATOR marks tests that cannot run under user-mode emulation.
function(kelvane_test name)
  cmake_parse_arguments(A "NO_EMULATOR" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(A_NO_EMULATOR AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvane_options ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests see a board at rest unless they start the airframe themselves.
  # Spread the tests' single program CPU over the machine so that parallel
  # tests do not all crowd CPU 0.
  get_property(index GLOBAL PROPERTY KELVANE_TEST_COUNT)
  if(NOT index)
    set(index 0)
  endif()
  math(EXPR next "${index} + 1")
  set_property(GLOBAL PROPERTY KELVANE_TEST_COUNT ${next})
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR cpu "${index} % ${cores}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT
    "KELVANE_ROOT=${CMAKE_BINARY_DIR}/test-roots/${name};KELVANE_SIM_CPU=${cpu};KELVANE_SIM_PHYSICS=0")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# kelvane_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark binary (host only).
function(kelvane_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KELVANE_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvane_options ${A_DEPS} benchmark::benchmark_main)
endfunction()

