# Device discovery, the terminal information cache and the device and
# terminal queries. Included from the directory's CMakeLists.txt after the
# adaptor host and devicebase.cmake; paths are relative to this file.
set(ZUSARN_DISCOVERY_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(zusarn_discovery STATIC
  ${ZUSARN_DISCOVERY_DIR}/terminalInfoCache.cpp
  ${ZUSARN_DISCOVERY_DIR}/sysapi.cpp
  ${ZUSARN_DISCOVERY_DIR}/sysapiQueries.cpp)
target_include_directories(zusarn_discovery PUBLIC ${ZUSARN_DISCOVERY_DIR})
target_compile_definitions(zusarn_discovery PUBLIC ZU_COMPONENT="zusarn")
target_link_libraries(zusarn_discovery PUBLIC zusarn_adaptorhost zusarn_devicebase zusysapi
                                              zusarn_idl_types zu_text zu_status zu_quarks
                                              Threads::Threads)

# The tests run discovery against the real system-configuration library and
# the real simulated adaptor libraries, pointed at description files that the
# tests write. sysapi_test races rebuilds against each other, so it also runs
# under ThreadSanitizer.
if(TARGET simra3)
  find_package(nlohmann_json 3 REQUIRED)
  set(discovery_test_definitions ZU_COMPONENT="zusarn"
      SIMRA_LIBRARY_DIR="$<TARGET_FILE_DIR:simra3>"
      SIMPXI_SYSTEM_FILE="${ZUSARN_DISCOVERY_DIR}/../../platform/systems/pxi-chassis.json")
  foreach(spec "terminalInfoCache|unit" "sysapi|concurrency" "sysapiQueries|unit"
               "sysapiConcurrency|concurrency")
    string(REPLACE "|" ";" fields "${spec}")
    list(GET fields 0 unit)
    list(GET fields 1 label)
    zusarn_test(${unit}_test SOURCES ${ZUSARN_DISCOVERY_DIR}/${unit}_test.cpp
                LIBS zusarn_discovery nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
                LABELS ${label})
    target_compile_definitions(${unit}_test PRIVATE ${discovery_test_definitions})
    target_include_directories(${unit}_test PRIVATE ${ZUSARN_DISCOVERY_DIR}/tests
        ${ZUSARN_DISCOVERY_DIR}/../../platform/simadaptor)
    add_dependencies(${unit}_test simra1 simra2 simra3)
  endforeach()
endif()

zusarn_fuzzer(foldName_fuzz SOURCES ${ZUSARN_DISCOVERY_DIR}/foldName_fuzz.cpp LIBS zusarn_discovery)

if(TARGET simra3)
  zusarn_benchmark(discovery_benchmark SOURCES ${ZUSARN_DISCOVERY_DIR}/discovery_benchmark.cpp
                   LIBS zusarn_discovery nlohmann_json::nlohmann_json GTest::gtest ${CMAKE_DL_LIBS})
  if(TARGET discovery_benchmark)
    target_compile_definitions(discovery_benchmark PRIVATE ${discovery_test_definitions})
    target_include_directories(discovery_benchmark PRIVATE ${ZUSARN_DISCOVERY_DIR}/tests
        ${ZUSARN_DISCOVERY_DIR}/../../platform/simadaptor)
    add_dependencies(discovery_benchmark simra3)
  endif()
endif()
