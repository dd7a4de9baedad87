# Configuration library: one set of sources, two builds. kelvo_config is the
# configuration GUI's; kelvo_config_dos (for dos) leaves out listing and the
# key descriptions.
set(KELVO_CONFIG_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cfg_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_drive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_programs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_winlock.cpp)

foreach(_cfg_lib kelvo_config kelvo_config_dos)
  add_library(${_cfg_lib} STATIC ${KELVO_CONFIG_SOURCES})
  target_include_directories(${_cfg_lib} PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${_cfg_lib} PUBLIC kelvo_msgtext kelvo_runtime)
endforeach()
target_compile_definitions(kelvo_config_dos PUBLIC KELVO_CONFIG_DOS)

foreach(_cfg_test record format read write winlock)
  kelvo_test(NAME cfg_${_cfg_test}_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cfg_${_cfg_test}_test.cpp
    LIBS kelvo_config kelvo_test_program)
endforeach()
# The launcher's build runs the same writer and lock tests.
foreach(_cfg_test write winlock)
  kelvo_test(NAME cfg_${_cfg_test}_dos_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cfg_${_cfg_test}_test.cpp
    LIBS kelvo_config_dos kelvo_test_program)
endforeach()

kelvo_fuzz(NAME cfg_reader_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cfg_reader_fuzz.cpp
  LIBS kelvo_config kelvo_test_program)

kelvo_bench(NAME cfg_parse_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cfg_parse_bench.cpp
  LIBS kelvo_config kelvo_test_program GTest::gtest)
