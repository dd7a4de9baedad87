# The NIS client layer (the host's NIS client library).
find_library(NSL_LIBRARY nsl REQUIRED)
find_path(NSL_INCLUDE_DIR rpcsvc/ypclnt.h REQUIRED)
add_library(kelvo_host_nis STATIC nis.cpp)
target_include_directories(kelvo_host_nis PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvo_host_nis PRIVATE ${NSL_LIBRARY})
