# The device layer's base: the COM-style runtime and the notifier handed to
# the system-configuration library, notification batching, the bus database.
# The interfaces come from the system-configuration library's header; only the
# header is needed here, the daemon links the library itself.
zusarn_library(zusarn_devicebase
  SOURCES comRuntime.cpp SysapiNotifier.cpp NotificationBatchingThread.cpp BusDatabase.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} COMPONENT zusarn
  DEPS zusysapi_headers zu_status zu_quarks Threads::Threads)

# The daemon exports exactly these symbols to the libraries it loads. Use on
# the executable that links zusarn_devicebase: zusarn_export_com_runtime(zusarn).
set(ZUSARN_DYNAMIC_LIST ${CMAKE_CURRENT_SOURCE_DIR}/zusarn.dynlist CACHE INTERNAL "dynamic-symbol list of the daemon")
function(zusarn_export_com_runtime target)
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${ZUSARN_DYNAMIC_LIST}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZUSARN_DYNAMIC_LIST})
endfunction()

zusarn_test(comRuntime_test SOURCES comRuntime_test.cpp LIBS zusarn_devicebase)
zusarn_test(comRuntimeConcurrency_test SOURCES comRuntimeConcurrency_test.cpp
            LIBS zusarn_devicebase LABELS concurrency)

# A loaded library must bind to the daemon's exported runtime symbols.
zusarn_test(comExports_test SOURCES comExports_test.cpp LIBS zusarn_devicebase ${CMAKE_DL_LIBS})
zusarn_export_com_runtime(comExports_test)
target_compile_definitions(comExports_test PRIVATE
                           COM_EXPORTS_PROBE="$<TARGET_FILE:comExportsProbe>")
add_dependencies(comExports_test comExportsProbe)

zusarn_test(NotificationBatchingThread_test SOURCES NotificationBatchingThread_test.cpp
            LIBS zusarn_devicebase LABELS concurrency)

zusarn_test(BusDatabase_test SOURCES BusDatabase_test.cpp LIBS zusarn_devicebase)

zusarn_benchmark(devicebase_benchmark SOURCES devicebase_benchmark.cpp LIBS zusarn_devicebase)
