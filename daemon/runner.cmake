# The per-session command runner with route calculation and the multi-device
# search, and the session's demotion listener. Included from the daemon's
# CMakeLists.txt after lua-c; paths are relative to this file.
set(ZUSARN_RUNNER_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(zusarn_runner STATIC
  ${ZUSARN_RUNNER_DIR}/CommandRunner.cpp
  ${ZUSARN_RUNNER_DIR}/CommandRunnerCalculation.cpp
  ${ZUSARN_RUNNER_DIR}/CommandRunnerSearch.cpp
  ${ZUSARN_RUNNER_DIR}/DemotionHandler.cpp)
target_include_directories(zusarn_runner PUBLIC ${ZUSARN_RUNNER_DIR})
target_compile_definitions(zusarn_runner PUBLIC ZU_COMPONENT="zusarn")
target_link_libraries(zusarn_runner PUBLIC zusarn_routemodel zusarn_routemodel_sysapi zusarn_discovery zusarn_adaptorhost
                                           zu_status_ladder zusarn_idl_types zu_text zu_status
                                           zu_quarks Threads::Threads)

# On the simulated system, through the real system-configuration library and
# simulated adaptor libraries.
if(TARGET simra3)
  find_package(nlohmann_json 3 REQUIRED)
  foreach(spec "CommandRunner|unit" "CommandRunnerSearch|unit"
               "CommandRunnerConcurrency|concurrency")
    string(REPLACE "|" ";" fields "${spec}")
    list(GET fields 0 unit)
    list(GET fields 1 label)
    zusarn_test(${unit}_test SOURCES ${ZUSARN_RUNNER_DIR}/${unit}_test.cpp
                LIBS zusarn_runner nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS} LABELS ${label})
    target_compile_definitions(${unit}_test PRIVATE ZU_COMPONENT="zusarn"
        SIMRA_LIBRARY_DIR="$<TARGET_FILE_DIR:simra3>"
        SIMPXI_SYSTEM_FILE="${ZUSARN_RUNNER_DIR}/../platform/systems/pxi-chassis.json")
    target_include_directories(${unit}_test PRIVATE ${ZUSARN_RUNNER_DIR}/lua-c/tests
        ${ZUSARN_RUNNER_DIR}/../platform/simadaptor)
    add_dependencies(${unit}_test simra1 simra2 simra3)
  endforeach()
endif()

if(TARGET simra3)
  zusarn_benchmark(CommandRunner_benchmark SOURCES ${ZUSARN_RUNNER_DIR}/CommandRunner_benchmark.cpp
                   LIBS zusarn_runner nlohmann_json::nlohmann_json GTest::gtest ${CMAKE_DL_LIBS})
  if(TARGET CommandRunner_benchmark)
    target_compile_definitions(CommandRunner_benchmark PRIVATE ZU_COMPONENT="zusarn"
        SIMRA_LIBRARY_DIR="$<TARGET_FILE_DIR:simra3>"
        SIMPXI_SYSTEM_FILE="${ZUSARN_RUNNER_DIR}/../platform/systems/pxi-chassis.json")
    target_include_directories(CommandRunner_benchmark PRIVATE ${ZUSARN_RUNNER_DIR}/lua-c/tests
        ${ZUSARN_RUNNER_DIR}/../platform/simadaptor)
    add_dependencies(CommandRunner_benchmark simra3)
  endif()
endif()
