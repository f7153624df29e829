# Small programs that talk to a running daemon: route-demo with the generated
# APIv1 client, route-info through libzusarnapi's C interface alone.
if(NOT TARGET route-demo)
  add_executable(route-demo ${CMAKE_CURRENT_LIST_DIR}/route-demo.cpp)
  target_link_libraries(route-demo PRIVATE zusarn_idl_service zusarn_service_names)
endif()
if(NOT TARGET route-info)
  add_executable(route-info ${CMAKE_CURRENT_LIST_DIR}/route-info.c)
  # As an installed program sees the library: its header and the shared library.
  target_include_directories(route-info PRIVATE ${PROJECT_SOURCE_DIR}/client)
  target_link_libraries(route-info PRIVATE zusarnapi)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/route-info.c PROPERTIES
                              COMPILE_OPTIONS "-std=c99;-pedantic")
  if(ZUSARN_SANITIZE)
    # clang's C driver links no C++ part of the sanitizer runtimes, which an
    # instrumented libzusarnapi needs.
    set_target_properties(route-info PROPERTIES LINKER_LANGUAGE CXX)
  endif()
endif()
