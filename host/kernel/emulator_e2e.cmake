# The unknown-opcode path end to end under klvd: a V86 guest, the test
# emulator image in its area, and its host calls through the VM process.
set(_emu_guest ${CMAKE_CURRENT_BINARY_DIR}/guest/emulator_guest.bin)
set(_emu_image ${CMAKE_CURRENT_BINARY_DIR}/guest/test_em_image.bin)
add_custom_command(
  OUTPUT ${_emu_guest} ${_emu_image}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/guest
  COMMAND ${KLVD_NASM} -f bin -o ${_emu_guest} ${CMAKE_CURRENT_LIST_DIR}/tests/guest/emulator_guest.asm
  COMMAND ${KLVD_NASM} -f bin -o ${_emu_image} ${CMAKE_CURRENT_LIST_DIR}/tests/guest/test_em_image.asm
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/guest/emulator_guest.asm
          ${CMAKE_CURRENT_LIST_DIR}/tests/guest/test_em_image.asm
  COMMENT "Assembling the emulator test guest and the test emulator image")
add_custom_target(klvd_emulator_guest DEPENDS ${_emu_guest} ${_emu_image})
kelvo_test(NAME klvd_emulator_e2e_tests SOURCES tests/klvd_fixture.cpp tests/emulator_e2e_test.cpp
           LIBS kelvo_launcher kelvo_devnode kelvo_runtime kelvo_test_program LABELS e2e TIMEOUT 120)
target_include_directories(klvd_emulator_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(klvd_emulator_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
                           KLVD_EMU_GUEST="${_emu_guest}" KLVD_EMU_IMAGE="${_emu_image}")
add_dependencies(klvd_emulator_e2e_tests klvd klvd_emulator_guest)
