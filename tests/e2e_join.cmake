# dos joined to its libraries, end to end: the code-set tables installed with
# dos, the NLS set-up, the log and the Windows-session lock.
kelvo_test(NAME dos_join_e2e_tests SOURCES e2e/dos_join_e2e_test.cpp LIBS kelvo_config_dos kelvo_test_program
  LABELS e2e)
target_compile_definitions(dos_join_e2e_tests PRIVATE KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>"
  KELVO_E2E_STANDINS="${CMAKE_CURRENT_SOURCE_DIR}/e2e/standins")
target_include_directories(dos_join_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
add_dependencies(dos_join_e2e_tests kelvo_e2e_run)
kelvo_use_stage(dos_join_e2e_tests)

# Device strings through the real dos: fixture tokens in the installation.
kelvo_test(NAME dos_devstr_e2e_tests SOURCES e2e/dos_devstr_e2e_test.cpp LIBS kelvo_test_program LABELS e2e)
target_compile_definitions(dos_devstr_e2e_tests PRIVATE KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>")
target_include_directories(dos_devstr_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
add_dependencies(dos_devstr_e2e_tests kelvo_e2e_run)
kelvo_use_stage(dos_devstr_e2e_tests)
