# Stale translated code: the ranges other writers changed, applied by the
# VM's trap loop before the guest runs on.
target_sources(klvd PRIVATE cpu_invalidate.cpp)

kelvo_test(NAME klvd_invalidate_tests SOURCES tests/cpu_invalidate_test.cpp cpu_invalidate.cpp dlnk.cpp
           LIBS klv_driver kelvo_cpu kelvo_test_program)

# Code rewritten under a running guest, on the qemu back end.
set(_patch_guest ${CMAKE_CURRENT_BINARY_DIR}/guest/patch_guest.bin)
add_custom_command(
  OUTPUT ${_patch_guest}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/guest
  COMMAND ${KLVD_NASM} -f bin -o ${_patch_guest} ${CMAKE_CURRENT_SOURCE_DIR}/tests/guest/patch_guest.asm
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/guest/patch_guest.asm
  COMMENT "Assembling the stale-code test guest")
add_custom_target(klvd_patch_guest DEPENDS ${_patch_guest})
kelvo_test(NAME klvd_invalidate_e2e_tests SOURCES tests/klvd_fixture.cpp tests/invalidate_e2e_test.cpp
           LIBS kelvo_devnode kelvo_runtime kelvo_test_program LABELS e2e TIMEOUT 120)
target_include_directories(klvd_invalidate_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(klvd_invalidate_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
                           KLVD_PATCH_GUEST="${_patch_guest}")
add_dependencies(klvd_invalidate_e2e_tests klvd klvd_patch_guest)
