# Small programs that use the generated APIv1 client against a running daemon.
if(NOT TARGET route-demo)
  add_executable(route-demo ${CMAKE_CURRENT_LIST_DIR}/route-demo.cpp)
  target_link_libraries(route-demo PRIVATE zusarn_idl_service zusarn_service_names)
endif()
