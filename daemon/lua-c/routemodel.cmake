# The route model: terminal URIs, route records, error annotations, the route
# database and the route state machine.
zusarn_library(zusarn_routemodel
  SOURCES
    RouteTypes.cpp
    utils.cpp
    RoutingAdaptorWrapperAnnotations.cpp
    adaptorExchange.cpp
    routeDatabase.cpp
    routeState.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} COMPONENT zusarn
  DEPS zusarn_adaptorhost zu_tree zu_text zu_status zu_json)

zusarn_test(RouteTypes_test SOURCES RouteTypes_test.cpp LIBS zusarn_routemodel)
foreach(unit utils RoutingAdaptorWrapperAnnotations routeDatabase)
  zusarn_test(${unit}_test SOURCES ${unit}_test.cpp
              LIBS zusarn_routemodel nlohmann_json::nlohmann_json)
endforeach()

# The state machine and segment deletion against the simulated PXI adaptor's
# real library, whose journal shows every adaptor call in order.
zusarn_simulated_test(routeState_test SOURCES routeState_test.cpp LIBS zusarn_routemodel)

zusarn_fuzzer(routeAnnotations_fuzz SOURCES routeAnnotations_fuzz.cpp LIBS zusarn_routemodel)

zusarn_simulated_test(adaptorExchange_test SOURCES adaptorExchange_test.cpp
                      LIBS zusarn_routemodel
                      DEFINITIONS NULLREPLYRA_LIBRARY="$<TARGET_FILE:nullreplyra>"
                      DEPENDS simra3 nullreplyra)

zusarn_fuzzer(possibilities_fuzz SOURCES possibilities_fuzz.cpp LIBS zusarn_routemodel)

zusarn_benchmark(routemodel_benchmark SOURCES routemodel_benchmark.cpp LIBS zusarn_routemodel)

# Terminal URIs resolved through device discovery, kept apart so that the
# route model itself builds and tests without it.
zusarn_library(zusarn_routemodel_sysapi SOURCES sysapiTerminalDirectory.cpp
               DEPS zusarn_routemodel zusarn_discovery)
zusarn_simulated_test(sysapiTerminalDirectory_test SOURCES sysapiTerminalDirectory_test.cpp
                      LIBS zusarn_routemodel_sysapi zusarn_discovery_testsupport)
