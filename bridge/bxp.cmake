# The server loop and the packet transport.
target_sources(kelvo_bridge PRIVATE bxp_transport.cpp bxp_server.cpp guest_view.cpp seams.cpp dxs_link.cpp vds.cpp
  alarm.cpp disk_table.cpp disk_dev.cpp disk_requests.cpp spool.cpp uexec.cpp init_data.cpp)
# The file server behind the loop.
target_link_libraries(kelvo_bridge PUBLIC kelvo_dxs)
# Printer tokens of the spooler.
target_link_libraries(kelvo_bridge PUBLIC kelvo_tokens_dos)

# The program-level session's guest (tests/guest_session.h): it idles for the whole test.
find_program(BRIDGE_NASM nasm REQUIRED)
set(_idle_guest ${CMAKE_CURRENT_BINARY_DIR}/guest/idle_guest.bin)
add_custom_command(
  OUTPUT ${_idle_guest}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/guest
  COMMAND ${BRIDGE_NASM} -f bin -o ${_idle_guest} ${CMAKE_CURRENT_LIST_DIR}/tests/guest/idle_guest.asm
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/guest/idle_guest.asm
  COMMENT "Assembling the session test guest")
add_custom_target(bridge_idle_guest DEPENDS ${_idle_guest})

kelvo_test(NAME bridge_harness_tests SOURCES tests/bxp_harness_test.cpp
           ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
           LIBS kelvo_bridge kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(bridge_harness_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
  BRIDGE_TEST_NLSPATH="${CMAKE_BINARY_DIR}/data/%N/%L.%C" BRIDGE_IDLE_GUEST="${_idle_guest}")
add_dependencies(bridge_harness_tests klvd bridge_idle_guest)

kelvo_bench(NAME bridge_bench SOURCES tests/bxp_bench.cpp ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
            LIBS kelvo_bridge kelvo_test_program)
if(TARGET bridge_bench)
  target_compile_definitions(bridge_bench PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>" BRIDGE_IDLE_GUEST="${_idle_guest}")
  add_dependencies(bridge_bench klvd bridge_idle_guest)
endif()

kelvo_test(NAME bridge_guest_view_tests SOURCES tests/guest_view_test.cpp LIBS kelvo_bridge kelvo_test_program)

kelvo_fuzz(NAME bxp_fuzz SOURCES tests/bxp_fuzz.cpp LIBS kelvo_bridge kelvo_test_program)

# The file server behind the loop, over the program-level guest.
kelvo_test(NAME bridge_dxs_e2e_tests SOURCES tests/dxs_link_e2e_test.cpp
           ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
           LIBS kelvo_bridge kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(bridge_dxs_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
  BRIDGE_TEST_NLSPATH="${CMAKE_BINARY_DIR}/data/%N/%L.%C" KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb"
  BRIDGE_IDLE_GUEST="${_idle_guest}")
add_dependencies(bridge_dxs_e2e_tests klvd kelvo_ctb_tables bridge_idle_guest)
kelvo_test(NAME bridge_dxs_link_tests SOURCES tests/dxs_link_test.cpp LIBS kelvo_bridge kelvo_test_program)

kelvo_test(NAME bridge_vds_tests SOURCES tests/vds_test.cpp LIBS kelvo_bridge kelvo_test_program)
target_compile_definitions(bridge_vds_tests PRIVATE KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb")
add_dependencies(bridge_vds_tests kelvo_ctb_tables)
kelvo_bench(NAME vds_bench SOURCES tests/vds_bench.cpp LIBS kelvo_bridge kelvo_test_program)
kelvo_test(NAME bridge_alarm_tests SOURCES tests/alarm_test.cpp LIBS kelvo_bridge kelvo_test_program TIMEOUT 60)
kelvo_test(NAME bridge_disk_tests SOURCES tests/disk_server_test.cpp LIBS kelvo_bridge kelvo_test_program)
kelvo_test(NAME bridge_spool_tests SOURCES tests/spool_test.cpp
           ${PROJECT_SOURCE_DIR}/config/tests/private_admin.cpp LIBS kelvo_bridge kelvo_test_program)

kelvo_test(NAME bridge_uexec_tests SOURCES tests/uexec_test.cpp LIBS kelvo_bridge kelvo_dxs_testing kelvo_test_program
           TIMEOUT 60)
target_compile_definitions(bridge_uexec_tests PRIVATE KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb")
add_dependencies(bridge_uexec_tests kelvo_ctb_tables)
kelvo_bench(NAME dxs_read_bench SOURCES tests/dxs_read_bench.cpp LIBS kelvo_bridge kelvo_test_program GTest::gtest)
kelvo_test(NAME bridge_init_data_tests SOURCES tests/init_data_test.cpp LIBS kelvo_bridge kelvo_test_program)
kelvo_test(NAME bridge_tvcache_device_tests SOURCES tests/tvcache_device_test.cpp LIBS kelvo_bridge kelvo_test_program
           LABELS e2e)
