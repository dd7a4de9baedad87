# The end-to-end harness and the dos end-to-end tests, run on the staged
# installation.
add_executable(kelvo_e2e_run e2e/harness.cpp)

kelvo_test(NAME dos_e2e_tests SOURCES e2e/dos_e2e_test.cpp e2e/harness_e2e_test.cpp LABELS e2e)
target_compile_definitions(dos_e2e_tests PRIVATE KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>")
target_include_directories(dos_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
add_dependencies(dos_e2e_tests kelvo_e2e_run)
kelvo_use_stage(dos_e2e_tests)

# A whole session from dos main on a text terminal, in a tmux pane (the
# script says why it skips where tmux, qemu or the harness is missing).
add_test(NAME whole_session_e2e COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/whole-session ${CMAKE_BINARY_DIR} --check)
set_tests_properties(whole_session_e2e PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 120)
