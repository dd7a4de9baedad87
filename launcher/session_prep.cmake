# Session preparation: command line, drives, host drive table, startup files.
target_sources(kelvo_launcher PRIVATE options.cpp drive_table.cpp drives.cpp startup_files.cpp prepare.cpp screen.cpp
  devstr.cpp devtoken.cpp)
# The configuration record and its reader are the configuration library's
# launcher build.
target_link_libraries(kelvo_launcher PUBLIC kelvo_config_dos kelvo_tokens_dos)

kelvo_test(NAME launcher_prep_tests
  SOURCES tests/prep_test_program.cpp tests/options_test.cpp tests/drives_test.cpp tests/startup_files_test.cpp tests/prepare_test.cpp
    tests/nls_join_test.cpp tests/winlock_join_test.cpp
  LIBS kelvo_launcher)
target_compile_definitions(launcher_prep_tests PRIVATE KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb"
  KELVO_DEFAULT_TOKENS="${CMAKE_SOURCE_DIR}/data/admin")
add_dependencies(launcher_prep_tests kelvo_ctb_tables)

kelvo_test(NAME launcher_prep_e2e_tests SOURCES tests/prep_e2e_test.cpp LIBS kelvo_runtime kelvo_test_program LABELS e2e)
target_compile_definitions(launcher_prep_e2e_tests PRIVATE KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>")
target_include_directories(launcher_prep_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
add_dependencies(launcher_prep_e2e_tests kelvo_e2e_run)
kelvo_use_stage(launcher_prep_e2e_tests)

kelvo_fuzz(NAME startup_line_fuzz SOURCES tests/startup_line_fuzz.cpp tests/prep_test_program.cpp
  LIBS kelvo_launcher)
kelvo_test(NAME devstr_tests SOURCES tests/devstr_test.cpp tests/prep_test_program.cpp LIBS kelvo_launcher)
kelvo_fuzz(NAME devstr_fuzz SOURCES tests/devstr_fuzz.cpp tests/prep_test_program.cpp LIBS kelvo_launcher)
kelvo_test(NAME screen_tests SOURCES tests/screen_test.cpp LIBS kelvo_launcher kelvo_test_program)
