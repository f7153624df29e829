# The route model: terminal URIs, route records, error annotations, the route
# database and the route state machine. Included from the directory's
# CMakeLists.txt; paths are relative to this file so that it works from any
# including project.
set(ZUSARN_ROUTEMODEL_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(zusarn_routemodel STATIC
  ${ZUSARN_ROUTEMODEL_DIR}/RouteTypes.cpp
  ${ZUSARN_ROUTEMODEL_DIR}/utils.cpp
  ${ZUSARN_ROUTEMODEL_DIR}/RoutingAdaptorWrapperAnnotations.cpp
  ${ZUSARN_ROUTEMODEL_DIR}/adaptorExchange.cpp
  ${ZUSARN_ROUTEMODEL_DIR}/routeDatabase.cpp
  ${ZUSARN_ROUTEMODEL_DIR}/routeState.cpp)
target_include_directories(zusarn_routemodel PUBLIC ${ZUSARN_ROUTEMODEL_DIR})
target_compile_definitions(zusarn_routemodel PUBLIC ZU_COMPONENT="zusarn")
target_link_libraries(zusarn_routemodel PUBLIC zusarn_adaptorhost zu_tree zu_text
                                               zu_status zu_json)

find_package(nlohmann_json 3 REQUIRED)

zusarn_test(RouteTypes_test SOURCES ${ZUSARN_ROUTEMODEL_DIR}/RouteTypes_test.cpp
            LIBS zusarn_routemodel)
zusarn_test(utils_test SOURCES ${ZUSARN_ROUTEMODEL_DIR}/utils_test.cpp
            LIBS zusarn_routemodel nlohmann_json::nlohmann_json)
zusarn_test(RoutingAdaptorWrapperAnnotations_test
            SOURCES ${ZUSARN_ROUTEMODEL_DIR}/RoutingAdaptorWrapperAnnotations_test.cpp
            LIBS zusarn_routemodel nlohmann_json::nlohmann_json)
zusarn_test(routeDatabase_test SOURCES ${ZUSARN_ROUTEMODEL_DIR}/routeDatabase_test.cpp
            LIBS zusarn_routemodel nlohmann_json::nlohmann_json)
foreach(test RouteTypes_test utils_test RoutingAdaptorWrapperAnnotations_test routeDatabase_test)
  target_compile_definitions(${test} PRIVATE ZU_COMPONENT="zusarn")
endforeach()

# The state machine and segment deletion against the simulated PXI adaptor's
# real library, whose journal shows every adaptor call in order.
if(TARGET simra3)
  zusarn_test(routeState_test SOURCES ${ZUSARN_ROUTEMODEL_DIR}/routeState_test.cpp
              LIBS zusarn_routemodel nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
  target_compile_definitions(routeState_test PRIVATE ZU_COMPONENT="zusarn"
      SIMRA_LIBRARY_DIR="$<TARGET_FILE_DIR:simra3>"
      SIMPXI_SYSTEM_FILE="${PROJECT_SOURCE_DIR}/platform/systems/pxi-chassis.json")
  add_dependencies(routeState_test simra3)
endif()

zusarn_fuzzer(routeAnnotations_fuzz SOURCES ${ZUSARN_ROUTEMODEL_DIR}/routeAnnotations_fuzz.cpp
              LIBS zusarn_routemodel)

# An adaptor whose calculation succeeds without a reply.
add_library(nullreplyra MODULE ${ZUSARN_ROUTEMODEL_DIR}/routemodelTests/nullReplyAdaptor.cpp)
set_target_properties(nullreplyra PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/routemodelAdaptors)
target_link_libraries(nullreplyra PRIVATE zusarn_sarnutils)

if(TARGET simra3)
  zusarn_test(adaptorExchange_test SOURCES ${ZUSARN_ROUTEMODEL_DIR}/adaptorExchange_test.cpp
              LIBS zusarn_routemodel nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
  target_compile_definitions(adaptorExchange_test PRIVATE ZU_COMPONENT="zusarn"
      SIMRA_LIBRARY_DIR="$<TARGET_FILE_DIR:simra3>"
      SIMPXI_SYSTEM_FILE="${PROJECT_SOURCE_DIR}/platform/systems/pxi-chassis.json"
      NULLREPLYRA_LIBRARY="$<TARGET_FILE:nullreplyra>")
  add_dependencies(adaptorExchange_test simra3 nullreplyra)
endif()
zusarn_fuzzer(possibilities_fuzz SOURCES ${ZUSARN_ROUTEMODEL_DIR}/possibilities_fuzz.cpp
              LIBS zusarn_routemodel)

zusarn_benchmark(routemodel_benchmark SOURCES ${ZUSARN_ROUTEMODEL_DIR}/routemodel_benchmark.cpp
                 LIBS zusarn_routemodel)

# Terminal URIs resolved through device discovery, kept apart so that the
# route model itself builds and tests without it.
add_library(zusarn_routemodel_sysapi STATIC ${ZUSARN_ROUTEMODEL_DIR}/sysapiTerminalDirectory.cpp)
target_link_libraries(zusarn_routemodel_sysapi PUBLIC zusarn_routemodel zusarn_discovery)
if(TARGET simra3)
  zusarn_test(sysapiTerminalDirectory_test
              SOURCES ${ZUSARN_ROUTEMODEL_DIR}/sysapiTerminalDirectory_test.cpp
              LIBS zusarn_routemodel_sysapi nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
  target_compile_definitions(sysapiTerminalDirectory_test PRIVATE ZU_COMPONENT="zusarn"
      SIMRA_LIBRARY_DIR="$<TARGET_FILE_DIR:simra3>"
      SIMPXI_SYSTEM_FILE="${PROJECT_SOURCE_DIR}/platform/systems/pxi-chassis.json")
  target_include_directories(sysapiTerminalDirectory_test PRIVATE ${ZUSARN_ROUTEMODEL_DIR}/tests
                             ${PROJECT_SOURCE_DIR}/platform/simadaptor)
  add_dependencies(sysapiTerminalDirectory_test simra3)
endif()
