# The VM's address space: contexts, faults, device memory, tracking, and the
# helpers built on them.
target_sources(klv_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/klv_vpg.cpp ${CMAKE_CURRENT_LIST_DIR}/klv_vmaddr.cpp)

kelvo_test(NAME klv_vmspace_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/vmspace_test.cpp
           LIBS klv_driver kelvo_test_program)
