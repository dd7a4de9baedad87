# The bridge services that dos start-up uses.
add_library(kelvo_bridge STATIC startup.cpp signals.cpp teardown.cpp tty_save.cpp tvcache.cpp)
target_link_libraries(kelvo_bridge PUBLIC kelvo_runtime kelvo_host)

kelvo_test(NAME bridge_startup_tests SOURCES tests/bridge_startup_test.cpp
  LIBS kelvo_bridge kelvo_test_program)

# The session's end and the server's signals, on stand-in helpers.
kelvo_test(NAME bridge_session_end_tests SOURCES tests/session_end_test.cpp
  ${PROJECT_SOURCE_DIR}/fileserver/rlock/tests/rl_fixture.cpp LIBS kelvo_bridge kelvo_config_dos kelvo_test_program)
