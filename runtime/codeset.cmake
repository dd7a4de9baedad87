# Code-set tables, code-set conversion, 16-bit strings and the code-page set-up.
target_sources(kelvo_runtime PRIVATE ctb_table.cpp ctb_convert.cpp ctb_ucs.cpp nlstable.cpp)
target_link_libraries(kelvo_runtime PUBLIC ${CMAKE_DL_LIBS})

# A small converter library for the dll_xref path.
add_library(kelvo_ctb_testconv MODULE tests/ctb_testconv.cpp)
set_target_properties(kelvo_ctb_testconv PROPERTIES PREFIX "")

set(_kelvo_ctb_test_defs
  KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb"
  KELVO_CTB_TESTCONV="$<TARGET_FILE:kelvo_ctb_testconv>")

find_package(ZLIB)
kelvo_test(NAME ctb_tests
  SOURCES tests/ctb_fixture.cpp tests/ctb_table_test.cpp tests/ctb_convert_test.cpp
          tests/ctb_ucs_test.cpp tests/ctb_dl_test.cpp tests/ctb_generated_test.cpp
          tests/ctb_nlstable_test.cpp
  LIBS kelvo_runtime kelvo_test_program)
target_compile_definitions(ctb_tests PRIVATE ${_kelvo_ctb_test_defs})
target_include_directories(ctb_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(ctb_tests kelvo_ctb_tables kelvo_ctb_testconv)
if(ZLIB_FOUND)
  target_compile_definitions(ctb_tests PRIVATE KELVO_HAVE_ZLIB=1)
  target_link_libraries(ctb_tests PRIVATE ZLIB::ZLIB)
endif()

kelvo_fuzz(NAME ctb_load_fuzz SOURCES tests/ctb_load_fuzz.cpp LIBS kelvo_runtime kelvo_test_program)
if(TARGET ctb_load_fuzz)
  target_include_directories(ctb_load_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()

kelvo_bench(NAME ctb_convert_bench SOURCES tests/ctb_convert_bench.cpp LIBS kelvo_runtime kelvo_test_program)
if(TARGET ctb_convert_bench)
  target_compile_definitions(ctb_convert_bench PRIVATE KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb")
  add_dependencies(ctb_convert_bench kelvo_ctb_tables)
endif()
