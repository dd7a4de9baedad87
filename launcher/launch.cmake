# The memory image, the image loaders and the session launch, added to the
# launcher library once launcher.cmake has defined it.
function(kelvo_launch_sources)
  target_sources(kelvo_launcher PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/memimg.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/images.cpp ${CMAKE_CURRENT_SOURCE_DIR}/images_em.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/launch.cpp ${CMAKE_CURRENT_SOURCE_DIR}/launch_seams.cpp)
endfunction()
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
  KLVD_PATH="$<TARGET_FILE:klvd>" KLVD_TEST_EM_IMAGE="${CMAKE_BINARY_DIR}/host/klvd/guest/test_em_image.bin")
target_include_directories(launch_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/host/klvd/tests)
add_dependencies(launch_e2e_tests kelvo_test_images klvd klvd_test_em_image)
