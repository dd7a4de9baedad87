# Message catalogue reader.
target_sources(kelvo_runtime PRIVATE txd.cpp txd_format.cpp)

kelvo_test(NAME txd_tests SOURCES tests/txd_test.cpp LIBS kelvo_runtime kelvo_test_program)
