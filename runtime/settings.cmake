# Installation settings, home directory and privilege release.
target_sources(kelvo_runtime PRIVATE settings.cpp)

kelvo_test(NAME runtime_settings_tests
  SOURCES tests/settings_parser_test.cpp tests/settings_env_test.cpp tests/settings_privs_test.cpp
  LIBS kelvo_runtime kelvo_test_program)
