# The daemon's socket names, one header shared by the daemon and the client
# library. Safe to include from more than one place.
if(NOT TARGET zusarn_service_names)
  add_library(zusarn_service_names INTERFACE)
  target_include_directories(zusarn_service_names INTERFACE ${CMAKE_CURRENT_LIST_DIR})
endif()
