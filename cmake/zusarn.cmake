# Build helpers shared by every directory.
#
# Component name: code that records a deliverable's name in a status payload
# gets it from the ZU_COMPONENT macro, "zusarn" for the daemon side and
# "zusarnapi" for the client library. Compiled support libraries never
# hard-code it: they take it from their caller.

# zusarn_library(name [STATIC|SHARED|INTERFACE] SOURCES ... [DEPS ...] [INCLUDES dir ...]
#                [COMPONENT name])
# The support root is always a public include directory; INCLUDES adds more.
# COMPONENT sets ZU_COMPONENT for the library and everything that links it.
function(zusarn_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE" "COMPONENT" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  else()
    set(kind STATIC)
    if(ARG_SHARED)
      set(kind SHARED)
    endif()
    add_library(${name} ${kind} ${ARG_SOURCES})
    set(scope PUBLIC)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/support ${ARG_INCLUDES})
  if(ARG_COMPONENT)
    target_compile_definitions(${name} ${scope} ZU_COMPONENT="${ARG_COMPONENT}")
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} ${scope} ${ARG_DEPS})
  endif()
endfunction()

# zusarn_test(name SOURCES ... [LIBS ...] [LABELS label] [RESOURCE_LOCK name])
# Tests labelled "concurrency" also run under ThreadSanitizer in CI.
# One GoogleTest binary; every test case becomes its own CTest test. Test
# cases of binaries that name one RESOURCE_LOCK never run at once.
function(zusarn_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZUSARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             ZUSARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # One label per binary: a list would be split by the discovery script.
  set(label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${ZUSARN_TEST_TIMEOUT} ${lock})
endfunction()

# zusarn_fuzzer(name SOURCES ... [LIBS ...]): a libFuzzer target, built only with ZUSARN_FUZZ.
function(zusarn_fuzzer name)
  if(NOT ZUSARN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZUSARN_FUZZERS ${name})
endfunction()

# zusarn_benchmark(name SOURCES ... [LIBS ...]): built when Google Benchmark is there; never a test.
function(zusarn_benchmark name)
  if(NOT ZUSARN_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# zusarn_use_simulated_system(target [DEFINITIONS ...] [DEPENDS target ...])
# A program that runs on the simulated system: it is told where the simulated
# adaptor libraries are (SIMRA_LIBRARY_DIR) and where the example system's
# description is (SIMPXI_SYSTEM_FILE), and is built after what it loads or
# starts (DEPENDS; the simulated adaptor simra3 when none is named).
function(zusarn_use_simulated_system target)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;DEPENDS" ${ARGN})
  set(depends ${ARG_DEPENDS})
  if(NOT depends)
    set(depends simra3)
  endif()
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS}
      SIMRA_LIBRARY_DIR="$<TARGET_FILE_DIR:simra3>"
      SIMPXI_SYSTEM_FILE="${PROJECT_SOURCE_DIR}/platform/systems/pxi-chassis.json")
  add_dependencies(${target} ${depends})
endfunction()

# zusarn_simulated_test(name SOURCES ... [LIBS ...] [LABELS label] [DEFINITIONS ...]
#                       [DEPENDS target ...])
# zusarn_simulated_benchmark(name SOURCES ... [LIBS ...] [DEFINITIONS ...] [DEPENDS target ...])
# A test or benchmark on the simulated system, left out when the platform
# builds no simulated adaptor.
function(zusarn_simulated_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT TARGET simra3)
    return()
  endif()
  zusarn_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS})
  zusarn_use_simulated_system(${name} DEFINITIONS ${ARG_DEFINITIONS} DEPENDS ${ARG_DEPENDS})
endfunction()

function(zusarn_simulated_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT TARGET simra3)
    return()
  endif()
  zusarn_benchmark(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
  if(TARGET ${name})
    zusarn_use_simulated_system(${name} DEFINITIONS ${ARG_DEFINITIONS} DEPENDS ${ARG_DEPENDS})
  endif()
endfunction()
