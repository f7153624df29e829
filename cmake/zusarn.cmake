# Build helpers shared by every directory.
#
# Component name: code that records a deliverable's name in a status payload
# gets it from the ZU_COMPONENT macro, "zusarn" for the daemon side and
# "zusarnapi" for the client library. Compiled support libraries never
# hard-code it: they take it from their caller.

# zusarn_library(name [STATIC|SHARED|INTERFACE] SOURCES ... [DEPS ...])
function(zusarn_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/support)
    if(ARG_DEPS)
      target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/support)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# zusarn_test(name SOURCES ... [LIBS ...] [LABELS label])
# Tests labelled "concurrency" also run under ThreadSanitizer in CI.
# One GoogleTest binary; every test case becomes its own CTest test.
function(zusarn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZUSARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             ZUSARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # One label per binary: a list would be split by the discovery script.
  set(label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${ZUSARN_TEST_TIMEOUT})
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
