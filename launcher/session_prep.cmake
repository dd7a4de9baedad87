# Session preparation: command line, drives, host drive table, startup files.
target_sources(kelvo_launcher PRIVATE options.cpp drive_table.cpp drives.cpp startup_files.cpp prepare.cpp prep_seams.cpp
  session_config_view.cpp)

kelvo_test(NAME launcher_prep_tests
  SOURCES tests/prep_test_program.cpp tests/options_test.cpp tests/drives_test.cpp tests/startup_files_test.cpp tests/prepare_test.cpp
  LIBS kelvo_launcher)
