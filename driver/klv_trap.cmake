# Tests of the trap dispatcher the CPU back end's trap loop calls.
kelvo_test(NAME klv_trap_tests SOURCES tests/trap_dispatch_test.cpp LIBS klv_driver kelvo_test_program)
# The dispatcher runs the V86 monitor's logic.
target_link_libraries(klv_driver PUBLIC klv_v86)
target_sources(klv_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/klv_timeouts.cpp)
