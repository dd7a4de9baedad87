# The probe of the real server (session_probe.cpp): the real preparation and
# server under a klvd of its own, with the program-level guest.
set(_probe_guest ${CMAKE_BINARY_DIR}/bridge/guest/idle_guest.bin)
add_executable(session_probe session_probe.cpp ${CMAKE_SOURCE_DIR}/bridge/program_hooks.cpp
  ${CMAKE_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp)
target_link_libraries(session_probe PRIVATE kelvo_launcher)
target_include_directories(session_probe PRIVATE ${CMAKE_SOURCE_DIR}/host/klvd/tests)
target_compile_definitions(session_probe PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
  SESSION_PROBE_NLSPATH="${CMAKE_BINARY_DIR}/data/%N/%L.%C" BRIDGE_IDLE_GUEST="${_probe_guest}")
add_dependencies(session_probe klvd bridge_idle_guest kelvomsg_catalogue)

kelvo_test(NAME session_probe_e2e_tests
  SOURCES tests/session_probe_e2e_test.cpp ${CMAKE_SOURCE_DIR}/config/tests/private_admin.cpp
  LIBS kelvo_runtime kelvo_test_program LABELS e2e cpu TIMEOUT 180)
target_compile_definitions(session_probe_e2e_tests PRIVATE SESSION_PROBE="$<TARGET_FILE:session_probe>"
  KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb" KELVO_DEFAULT_TOKENS="${CMAKE_SOURCE_DIR}/data/admin")
add_dependencies(session_probe_e2e_tests session_probe kelvo_ctb_tables)
