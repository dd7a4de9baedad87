# The test module inside klvd (its node exists only with --test-minors) and
# the monitor's end-to-end tests on the real CPU back end, with their guest.
target_sources(klvd PRIVATE ${CMAKE_CURRENT_LIST_DIR}/klvtest.cpp)

set(_monitor_guest ${CMAKE_CURRENT_BINARY_DIR}/guest/monitor_guest.bin)
add_custom_command(
  OUTPUT ${_monitor_guest}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/guest
  COMMAND ${KLVD_NASM} -f bin -o ${_monitor_guest} ${CMAKE_CURRENT_LIST_DIR}/tests/guest/monitor_guest.asm
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/guest/monitor_guest.asm
  COMMENT "Assembling the monitor test guest")
add_custom_target(klvd_monitor_guest DEPENDS ${_monitor_guest})
kelvo_test(NAME klvd_monitor_e2e_tests RESOURCE_LOCK guest_timing SOURCES tests/klvd_fixture.cpp tests/monitor_e2e_test.cpp
           LIBS kelvo_devnode kelvo_runtime kelvo_test_program LABELS e2e TIMEOUT 120)
target_include_directories(klvd_monitor_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(klvd_monitor_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
                           KLVD_MONITOR_GUEST="${_monitor_guest}")
add_dependencies(klvd_monitor_e2e_tests klvd klvd_monitor_guest)

kelvo_bench(NAME klvd_monitor_bench SOURCES tests/monitor_bench.cpp tests/klvd_fixture.cpp
            LIBS kelvo_runtime kelvo_test_program)
if(TARGET klvd_monitor_bench)
  target_compile_definitions(klvd_monitor_bench PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
                             KLVD_MONITOR_GUEST="${_monitor_guest}")
  add_dependencies(klvd_monitor_bench klvd klvd_monitor_guest)
endif()
