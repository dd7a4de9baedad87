# The packet port end to end: a nasm guest on the CPU back end talks to the
# session server through port 0x600 of the packet device.
find_program(BRIDGE_NASM nasm REQUIRED)
set(_port_guest ${CMAKE_CURRENT_BINARY_DIR}/guest/port_guest.bin)
add_custom_command(
  OUTPUT ${_port_guest}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/guest
  COMMAND ${BRIDGE_NASM} -f bin -o ${_port_guest} ${CMAKE_CURRENT_LIST_DIR}/tests/guest/port_guest.asm
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/guest/port_guest.asm
  COMMENT "Assembling the packet port test guest")
add_custom_target(bridge_port_guest DEPENDS ${_port_guest})
kelvo_test(NAME bridge_guest_port_e2e_tests SOURCES tests/guest_port_e2e_test.cpp
           ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
           LIBS kelvo_bridge kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(bridge_guest_port_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
  BRIDGE_PORT_GUEST="${_port_guest}" BRIDGE_TEST_NLSPATH="${CMAKE_BINARY_DIR}/data/%N/%L.%C")
add_dependencies(bridge_guest_port_e2e_tests klvd bridge_port_guest)
