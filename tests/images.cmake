# Guest images of our own for the launcher's tests, assembled with nasm:
# a DOS image with a boot header, a 32 KB BIOS, a VGA option ROM and an
# emulator image in each of the old, ELF and COFF layouts.
set(KELVO_TEST_IMAGES_DIR ${CMAKE_CURRENT_BINARY_DIR}/images)
set(_kelvo_images dos_image cga_dos_image cli_dos_image cmos_dos_image comswitch_dos_image port_dos_image session_dos_image bios vga_rom em_old em_elf em_coff)
set(_kelvo_image_outputs)
foreach(img ${_kelvo_images})
  add_custom_command(
    OUTPUT ${KELVO_TEST_IMAGES_DIR}/${img}.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVO_TEST_IMAGES_DIR}
    COMMAND ${CMAKE_ASM_NASM_COMPILER} -f bin -I ${CMAKE_CURRENT_SOURCE_DIR}/images/
            -o ${KELVO_TEST_IMAGES_DIR}/${img}.bin ${CMAKE_CURRENT_SOURCE_DIR}/images/${img}.asm
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/images/${img}.asm ${CMAKE_CURRENT_SOURCE_DIR}/images/em_header.inc
            ${CMAKE_CURRENT_SOURCE_DIR}/images/dos_image.asm ${CMAKE_CURRENT_SOURCE_DIR}/images/boot_header.inc
    COMMENT "Assembling the test image ${img}"
    VERBATIM)
  list(APPEND _kelvo_image_outputs ${KELVO_TEST_IMAGES_DIR}/${img}.bin)
endforeach()
add_custom_target(kelvo_test_images ALL DEPENDS ${_kelvo_image_outputs})
