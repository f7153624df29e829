# Device discovery, the terminal information cache and the device and
# terminal queries.
zusarn_library(zusarn_discovery
  SOURCES terminalInfoCache.cpp sysapi.cpp sysapiQueries.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} COMPONENT zusarn
  DEPS zusarn_adaptorhost zusarn_devicebase zusysapi zusarn_idl_types zu_text zu_status zu_quarks
       Threads::Threads)

# The tests run discovery against the real system-configuration library and
# the real simulated adaptor libraries, pointed at description files that the
# tests write. sysapi_test races rebuilds against each other, so it also runs
# under ThreadSanitizer.
foreach(spec "terminalInfoCache|unit" "sysapi|concurrency" "sysapiQueries|unit"
             "sysapiConcurrency|concurrency")
  string(REPLACE "|" ";" fields "${spec}")
  list(GET fields 0 unit)
  list(GET fields 1 label)
  zusarn_simulated_test(${unit}_test SOURCES ${unit}_test.cpp LIBS zusarn_discovery_testsupport
                        LABELS ${label} DEPENDS simra1 simra2 simra3)
endforeach()

zusarn_simulated_benchmark(discovery_benchmark SOURCES discovery_benchmark.cpp
                           LIBS zusarn_discovery_testsupport)
