# The disk server's session test and benchmark.
# The disk server in a whole dos session: the installed dos, a klvd of its
# own on the qemu back end, and a nasm DOS image that sends the floppy
# driver's INT 13h requests through the packet port.
set(_int13_image ${CMAKE_CURRENT_BINARY_DIR}/guest/int13_dos_image.bin)
add_custom_command(
  OUTPUT ${_int13_image}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/guest
  COMMAND ${BRIDGE_NASM} -f bin -I ${PROJECT_SOURCE_DIR}/tests/images/ -o ${_int13_image}
          ${CMAKE_CURRENT_LIST_DIR}/tests/guest/int13_dos_image.asm
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/guest/int13_dos_image.asm ${PROJECT_SOURCE_DIR}/tests/images/boot_header.inc
  COMMENT "Assembling the disk session's DOS image")
add_custom_target(bridge_int13_image DEPENDS ${_int13_image})
kelvo_test(NAME bridge_disk_session_e2e_tests SOURCES tests/disk_session_e2e_test.cpp LABELS e2e TIMEOUT 300)
target_include_directories(bridge_disk_session_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/runtime/include)
target_compile_definitions(bridge_disk_session_e2e_tests PRIVATE KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>"
  KELVO_TEST_IMAGES="${CMAKE_BINARY_DIR}/tests/images" BRIDGE_INT13_IMAGE="${_int13_image}")
add_dependencies(bridge_disk_session_e2e_tests kelvo_e2e_run kelvo_test_images bridge_int13_image)
kelvo_use_stage(bridge_disk_session_e2e_tests)

# READ_REL in process against preadv, and through klvd beside the bare packet round trip.
kelvo_bench(NAME disk_bench SOURCES tests/disk_bench.cpp ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
            LIBS kelvo_bridge kelvo_test_program)
if(TARGET disk_bench)
  target_compile_definitions(disk_bench PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>" BRIDGE_IDLE_GUEST="${_idle_guest}")
  add_dependencies(disk_bench klvd bridge_idle_guest)
endif()
