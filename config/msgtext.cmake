# Catalogue texts with English defaults, shared by the configuration and the
# device-token error codes.
add_library(kelvo_msgtext STATIC ${CMAKE_CURRENT_LIST_DIR}/cfg_msgtext.cpp)
target_include_directories(kelvo_msgtext PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelvo_msgtext PUBLIC kelvo_runtime)
