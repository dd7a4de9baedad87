# The memory image, the image loaders and the session launch, added to the
# launcher library once launcher.cmake has defined it.
function(kelvo_launch_sources)
  target_sources(kelvo_launcher PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/memimg.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/images.cpp ${CMAKE_CURRENT_SOURCE_DIR}/images_em.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/launch.cpp ${CMAKE_CURRENT_SOURCE_DIR}/launch_seams.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/vminitdev.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/terminal.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helpers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/vt_switch.cpp)
  target_include_directories(kelvo_launcher PRIVATE ${CURSES_INCLUDE_DIRS})
  target_link_libraries(kelvo_launcher PUBLIC ${CURSES_LIBRARIES})
endfunction()
# The terminal module runs on terminfo (ncurses).
set(CURSES_NEED_NCURSES TRUE)
find_package(Curses REQUIRED)
cmake_language(DEFER CALL kelvo_launch_sources)

kelvo_test(NAME launcher_image_tests
  SOURCES tests/memimg_test.cpp tests/images_test.cpp tests/images_em_test.cpp
  LIBS kelvo_launcher kelvo_test_program)
target_compile_definitions(launcher_image_tests PRIVATE KELVO_TEST_IMAGES="${CMAKE_BINARY_DIR}/tests/images")
add_dependencies(launcher_image_tests kelvo_test_images)

kelvo_test(NAME launch_e2e_tests
  SOURCES tests/launch_e2e_test.cpp ${CMAKE_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
  LIBS kelvo_launcher kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(launch_e2e_tests PRIVATE KELVO_TEST_IMAGES="${CMAKE_BINARY_DIR}/tests/images"
  KLVD_PATH="$<TARGET_FILE:klvd>" KELVO_HELPER_STANDIN="$<TARGET_FILE:kelvo_helper_standin>"
  KLVD_TEST_EM_IMAGE="${CMAKE_BINARY_DIR}/host/klvd/guest/test_em_image.bin")
target_include_directories(launch_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/host/klvd/tests)
add_dependencies(launch_e2e_tests kelvo_test_images klvd kelvo_helper_standin klvd_test_em_image)

# The terminal module on a pty, with terminal descriptions compiled by tic.
find_program(KELVO_TIC tic REQUIRED)
set(_terminfo ${CMAKE_CURRENT_BINARY_DIR}/terminfo)
add_custom_command(
  OUTPUT ${_terminfo}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_terminfo}
  COMMAND ${KELVO_TIC} -o ${_terminfo} ${CMAKE_CURRENT_SOURCE_DIR}/tests/terminfo/kelvo-test.ti
  COMMAND ${CMAKE_COMMAND} -E touch ${_terminfo}/stamp
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/terminfo/kelvo-test.ti
  COMMENT "Compiling the terminal module's test descriptions")
add_custom_target(kelvo_test_terminfo DEPENDS ${_terminfo}/stamp)
kelvo_test(NAME terminal_tests SOURCES tests/terminal_test.cpp LIBS kelvo_launcher kelvo_test_program)
target_compile_definitions(terminal_tests PRIVATE KELVO_TEST_TERMINFO="${_terminfo}")
add_dependencies(terminal_tests kelvo_test_terminfo)

# Console VT switching on klvd's model console.
kelvo_test(NAME vt_switch_e2e_tests
  SOURCES tests/vt_switch_test.cpp ${CMAKE_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
  LIBS kelvo_launcher kelvo_test_program LABELS e2e TIMEOUT 120)
target_include_directories(vt_switch_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/host/klvd/tests)
target_compile_definitions(vt_switch_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>")
add_dependencies(vt_switch_e2e_tests klvd)

kelvo_test(NAME vminitdev_tests SOURCES tests/vminitdev_test.cpp LIBS kelvo_launcher kelvo_test_program)
