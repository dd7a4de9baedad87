# The server loop and the packet transport.
target_sources(kelvo_bridge PRIVATE bxp_transport.cpp bxp_server.cpp guest_view.cpp seams.cpp dxs_link.cpp)
# The file server behind the loop.
target_link_libraries(kelvo_bridge PUBLIC kelvo_dxs)

kelvo_test(NAME bridge_harness_tests SOURCES tests/bxp_harness_test.cpp
           ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
           LIBS kelvo_bridge kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(bridge_harness_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
  BRIDGE_TEST_NLSPATH="${CMAKE_BINARY_DIR}/data/%N/%L.%C")
add_dependencies(bridge_harness_tests klvd)

kelvo_bench(NAME bridge_bench SOURCES tests/bxp_bench.cpp ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
            LIBS kelvo_bridge kelvo_test_program)
if(TARGET bridge_bench)
  target_compile_definitions(bridge_bench PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>")
  add_dependencies(bridge_bench klvd)
endif()

kelvo_test(NAME bridge_guest_view_tests SOURCES tests/guest_view_test.cpp LIBS kelvo_bridge kelvo_test_program)

kelvo_fuzz(NAME bxp_fuzz SOURCES tests/bxp_fuzz.cpp LIBS kelvo_bridge kelvo_test_program)

# The file server behind the loop, over the program-level guest.
kelvo_test(NAME bridge_dxs_e2e_tests SOURCES tests/dxs_link_e2e_test.cpp
           ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
           LIBS kelvo_bridge kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(bridge_dxs_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
  BRIDGE_TEST_NLSPATH="${CMAKE_BINARY_DIR}/data/%N/%L.%C" KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb")
add_dependencies(bridge_dxs_e2e_tests klvd kelvo_ctb_tables)
kelvo_test(NAME bridge_dxs_link_tests SOURCES tests/dxs_link_test.cpp LIBS kelvo_bridge kelvo_test_program)
