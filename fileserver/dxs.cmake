# The DXS request dispatcher: frames and codes.
add_library(kelvo_dxs STATIC dxs_frame.cpp)
target_include_directories(kelvo_dxs PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvo_dxs PUBLIC kelvo_runtime kelvo_fileserver)

kelvo_test(NAME dxs_tests SOURCES tests/dxs_frame_test.cpp LIBS kelvo_dxs kelvo_test_program)
