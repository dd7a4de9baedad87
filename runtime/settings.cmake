# Installation settings, home directory and privilege release.
target_sources(kelvo_runtime PRIVATE settings.cpp)

kelvo_test(NAME runtime_settings_tests
  SOURCES tests/settings_parser_test.cpp tests/settings_env_test.cpp tests/settings_privs_test.cpp
  LIBS kelvo_runtime kelvo_test_program)

kelvo_fuzz(NAME settings_parser_fuzz SOURCES tests/settings_fuzz.cpp LIBS kelvo_runtime kelvo_test_program)
