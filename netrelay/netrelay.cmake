# netrelay: the socket relay. The command layer, the loop and the host
# database packing form a library shared by the program, its tests, the
# fuzz target and the benchmark.
add_library(netrelay_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hostdb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)
target_include_directories(netrelay_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(netrelay_core PUBLIC kelvo_devnode kelvo_runtime kelvo_host)

add_executable(netrelay ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(netrelay PRIVATE netrelay_core)

kelvo_test(NAME netrelay_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hostdb_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/socket_calls_test.cpp
  LIBS netrelay_core kelvo_test_program)

kelvo_test(NAME netrelay_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/relay_e2e_test.cpp
          ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
  LIBS netrelay_core kelvo_bridge kelvo_test_program LABELS e2e TIMEOUT 120)
target_compile_definitions(netrelay_e2e_tests PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
  NETRELAY_PATH="$<TARGET_FILE:netrelay>" BRIDGE_TEST_NLSPATH="${CMAKE_BINARY_DIR}/data/%N/%L.%C"
  BRIDGE_IDLE_GUEST="${CMAKE_BINARY_DIR}/bridge/guest/idle_guest.bin")
add_dependencies(netrelay_e2e_tests klvd netrelay bridge_idle_guest)

# The command layer is built into the fuzz target itself, so that its
# coverage guides the fuzzer.
kelvo_fuzz(NAME netrelay_call_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/socket_call_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostdb.cpp ${CMAKE_CURRENT_LIST_DIR}/socket_calls.cpp ${CMAKE_CURRENT_LIST_DIR}/relay.cpp
  LIBS kelvo_devnode kelvo_runtime kelvo_host kelvo_test_program)
if(TARGET netrelay_call_fuzz)
  target_include_directories(netrelay_call_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
endif()

kelvo_bench(NAME netrelay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/relay_bench.cpp
            ${PROJECT_SOURCE_DIR}/host/klvd/tests/klvd_fixture.cpp
            LIBS netrelay_core kelvo_bridge kelvo_test_program)
if(TARGET netrelay_bench)
  target_compile_definitions(netrelay_bench PRIVATE KLVD_PATH="$<TARGET_FILE:klvd>"
    NETRELAY_PATH="$<TARGET_FILE:netrelay>" BRIDGE_IDLE_GUEST="${CMAKE_BINARY_DIR}/bridge/guest/idle_guest.bin")
  add_dependencies(netrelay_bench klvd netrelay bridge_idle_guest)
endif()
