# A whole session: the real preparation on a fixture home and installation,
# then the launch against a klvd of the test's own.
kelvo_test(NAME session_e2e_tests
  SOURCES tests/session_e2e_test.cpp tests/prep_test_program.cpp ${CMAKE_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
  LIBS kelvo_launcher LABELS e2e TIMEOUT 120)
target_compile_definitions(session_e2e_tests PRIVATE KELVO_TEST_IMAGES="${CMAKE_BINARY_DIR}/tests/images"
  KLVD_PATH="$<TARGET_FILE:klvd>" KELVO_DEFAULT_TOKENS="${CMAKE_SOURCE_DIR}/data/admin")
target_include_directories(session_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/host/klvd/tests)
add_dependencies(session_e2e_tests kelvo_test_images klvd)
