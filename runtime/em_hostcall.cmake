# The emulator's host calls: checks and the VM process's side of them.
target_sources(kelvo_runtime PRIVATE em_hostcall.cpp)
kelvo_test(NAME em_hostcall_tests SOURCES tests/em_hostcall_test.cpp LIBS kelvo_runtime kelvo_test_program)
