# dos: main, start-up words and the main module's services.
add_library(kelvo_launcher STATIC dos_main.cpp startup_words.cpp services.cpp limits.cpp
  signals_setup.cpp rlock.cpp winlock.cpp boot_info.cpp seams.cpp)
target_link_libraries(kelvo_launcher PUBLIC kelvo_bridge kelvo_fileserver kelvo_runtime kelvo_host kelvo_console)

add_executable(dos main.cpp ${CMAKE_SOURCE_DIR}/bridge/program_hooks.cpp)
target_link_libraries(dos PRIVATE kelvo_launcher)

kelvo_test(NAME launcher_main_tests
  SOURCES tests/startup_words_test.cpp tests/services_test.cpp tests/limits_signals_test.cpp
  LIBS kelvo_launcher kelvo_test_program)
