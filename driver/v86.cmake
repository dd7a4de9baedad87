# The V86 monitor's logic: fast path, invalid-opcode path, reflection.
add_library(klv_v86 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/v86_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_gp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_ud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_vmonitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_chkints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_emulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_callout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v86_trap.cpp)
target_include_directories(klv_v86 PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(klv_v86 PUBLIC kelvo_host)

# The tests feed trap frames through the fake CPU back end (host/cpu).
kelvo_test(NAME v86_monitor_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/v86_monitor_test.cpp
           LIBS klv_v86 kelvo_cpu)
kelvo_test(NAME v86_qemu_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/v86_qemu_test.cpp
           LIBS klv_v86 kelvo_cpu_testsupport LABELS cpu)
kelvo_bench(NAME v86_monitor_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/v86_bench.cpp
            LIBS klv_v86 kelvo_cpu_testsupport)
kelvo_test(NAME v86_chkints_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/v86_chkints_test.cpp LIBS klv_v86)
kelvo_test(NAME v86_emulator_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/v86_emulator_test.cpp LIBS klv_v86)
kelvo_test(NAME v86_callout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/v86_callout_test.cpp LIBS klv_v86)
kelvo_fuzz(NAME v86_monitor_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/v86_fuzz.cpp LIBS klv_v86)
