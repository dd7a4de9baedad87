# System V message queues and semaphores for DOS programs.
target_sources(kelvo_dxs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dxs_ipc.cpp)
kelvo_test(NAME dxs_ipc_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/dxs_ipc_test.cpp
  LIBS kelvo_dxs_testing kelvo_test_program)
