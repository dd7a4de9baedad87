# What the configuration and the device-token libraries share: catalogue
# texts with English defaults, blank trimming and case folding.
add_library(kelvo_msgtext STATIC ${CMAKE_CURRENT_LIST_DIR}/cfg_msgtext.cpp ${CMAKE_CURRENT_LIST_DIR}/cfg_strings.cpp)
target_include_directories(kelvo_msgtext PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelvo_msgtext PUBLIC kelvo_runtime)
