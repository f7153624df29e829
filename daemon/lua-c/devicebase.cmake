# The device layer's base: the COM-style runtime and the notifier handed to
# the system-configuration library, notification batching, the bus database.
# Included from the directory's CMakeLists.txt; paths are relative to this file
# so that it works from any including project.
set(ZUSARN_DEVICEBASE_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(zusarn_devicebase STATIC
  ${ZUSARN_DEVICEBASE_DIR}/comRuntime.cpp
  ${ZUSARN_DEVICEBASE_DIR}/SysapiNotifier.cpp
  ${ZUSARN_DEVICEBASE_DIR}/NotificationBatchingThread.cpp
  ${ZUSARN_DEVICEBASE_DIR}/BusDatabase.cpp)
# The interfaces come from the system-configuration library's header; only the
# header is needed here, the daemon links the library itself.
target_include_directories(zusarn_devicebase PUBLIC ${ZUSARN_DEVICEBASE_DIR}
                           ${ZUSARN_DEVICEBASE_DIR}/../../platform/sysapi/include)
target_compile_definitions(zusarn_devicebase PUBLIC ZU_COMPONENT="zusarn")
target_link_libraries(zusarn_devicebase PUBLIC zu_status zu_quarks Threads::Threads)

# The daemon exports exactly these symbols to the libraries it loads. Use on
# the executable that links zusarn_devicebase: zusarn_export_com_runtime(zusarn).
set(ZUSARN_DYNAMIC_LIST ${ZUSARN_DEVICEBASE_DIR}/zusarn.dynlist CACHE INTERNAL "dynamic-symbol list of the daemon")
function(zusarn_export_com_runtime target)
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${ZUSARN_DYNAMIC_LIST}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZUSARN_DYNAMIC_LIST})
endfunction()

zusarn_test(comRuntime_test SOURCES ${ZUSARN_DEVICEBASE_DIR}/comRuntime_test.cpp
            LIBS zusarn_devicebase)

zusarn_test(comRuntimeConcurrency_test
            SOURCES ${ZUSARN_DEVICEBASE_DIR}/comRuntimeConcurrency_test.cpp
            LIBS zusarn_devicebase LABELS concurrency)

# A loaded library must bind to the daemon's exported runtime symbols.
add_library(comExportsProbe MODULE ${ZUSARN_DEVICEBASE_DIR}/tests/comExportsProbe.cpp)
target_include_directories(comExportsProbe PRIVATE ${ZUSARN_DEVICEBASE_DIR}
                           ${ZUSARN_DEVICEBASE_DIR}/../../platform/sysapi/include)
set_target_properties(comExportsProbe PROPERTIES CXX_VISIBILITY_PRESET hidden)
# Loaded libraries are not built with our sanitizers; the dynamic-type check
# would bind the probe to type information the daemon does not export.
target_compile_options(comExportsProbe PRIVATE -fno-sanitize=vptr)
zusarn_test(comExports_test SOURCES ${ZUSARN_DEVICEBASE_DIR}/comExports_test.cpp
            LIBS zusarn_devicebase ${CMAKE_DL_LIBS})
zusarn_export_com_runtime(comExports_test)
target_compile_definitions(comExports_test PRIVATE
                           COM_EXPORTS_PROBE="$<TARGET_FILE:comExportsProbe>")
add_dependencies(comExports_test comExportsProbe)

zusarn_test(NotificationBatchingThread_test
            SOURCES ${ZUSARN_DEVICEBASE_DIR}/NotificationBatchingThread_test.cpp
            LIBS zusarn_devicebase LABELS concurrency)

zusarn_test(BusDatabase_test SOURCES ${ZUSARN_DEVICEBASE_DIR}/BusDatabase_test.cpp
            LIBS zusarn_devicebase)

zusarn_benchmark(devicebase_benchmark SOURCES ${ZUSARN_DEVICEBASE_DIR}/devicebase_benchmark.cpp
                 LIBS zusarn_devicebase)
