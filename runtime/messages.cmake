# Message catalogue reader, message printer, log facility and NLS settings.
target_sources(kelvo_runtime PRIVATE txd.cpp txd_format.cpp printmsg.cpp xprnmsg.cpp log.cpp
                                     nls_setup.cpp userfile.cpp)

kelvo_test(NAME txd_tests SOURCES tests/txd_test.cpp LIBS kelvo_runtime kelvo_test_program)

# Every id the code prints must be in the catalogue compiled by data/kelvomsg.cmake.
kelvo_test(NAME catalogue_ids_tests SOURCES tests/catalogue_ids_test.cpp LIBS kelvo_runtime kelvo_test_program)
target_compile_definitions(catalogue_ids_tests PRIVATE
  KELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KELVO_CATALOGUE_DIR="${CMAKE_BINARY_DIR}/data")
add_dependencies(catalogue_ids_tests kelvomsg_catalogue)

# Stands in for alertbox: records its arguments and exits with its -x value.
add_executable(alertbox_recorder tests/alertbox_recorder.cpp)
target_include_directories(alertbox_recorder PRIVATE ${CMAKE_SOURCE_DIR})
kelvo_test(NAME printmsg_tests SOURCES tests/printmsg_test.cpp LIBS kelvo_runtime)
target_include_directories(printmsg_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_definitions(printmsg_tests PRIVATE ALERTBOX_RECORDER="$<TARGET_FILE:alertbox_recorder>")
add_dependencies(printmsg_tests alertbox_recorder)

kelvo_test(NAME log_tests SOURCES tests/log_test.cpp LIBS kelvo_runtime kelvo_test_program)
kelvo_test(NAME nls_tests SOURCES tests/nls_test.cpp LIBS kelvo_runtime kelvo_test_program)

kelvo_fuzz(NAME txd_fuzz SOURCES tests/txd_fuzz.cpp LIBS kelvo_runtime kelvo_test_program)
kelvo_bench(NAME txd_bench SOURCES tests/txd_bench.cpp LIBS kelvo_runtime kelvo_test_program)
