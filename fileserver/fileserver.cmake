# File-server and record-lock entry points used by dos start-up.
add_library(kelvo_fileserver STATIC launcher_services.cpp vfile.cpp)
target_include_directories(kelvo_fileserver PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvo_fileserver PUBLIC kelvo_rlock)

kelvo_test(NAME vfile_tests SOURCES tests/vfile_test.cpp rlock/tests/rl_fixture.cpp
  LIBS kelvo_fileserver kelvo_test_program)
