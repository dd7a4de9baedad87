# The packet pseudo-device stand-in (built into klvd) and its tests.
kelvo_test(NAME klvd_dlnk_tests SOURCES tests/klvd_fixture.cpp tests/dlnk_test.cpp
           LIBS kelvo_runtime kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(klvd_dlnk_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>")
add_dependencies(klvd_dlnk_tests klvd)
