# The virtual devices of the driver and the device-module interface.
add_library(klv_devices STATIC
  io_monitor.cpp
  io_monitor_decode.cpp
  io_monitor_winio.cpp
  hostres.cpp
  devbind.cpp
  vpic.cpp
  vtimer.cpp)
target_include_directories(klv_devices PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(klv_devices PUBLIC Threads::Threads)

kelvo_test(NAME vpic_tests SOURCES tests/vpic_test.cpp tests/fake_vm.cpp LIBS klv_devices LABELS unit)
kelvo_test(NAME io_monitor_tests SOURCES tests/io_monitor_test.cpp tests/fake_vm.cpp LIBS klv_devices LABELS unit)
kelvo_test(NAME vtimer_tests SOURCES tests/vtimer_test.cpp tests/fake_vm.cpp LIBS klv_devices LABELS unit)
kelvo_test(NAME hostres_tests SOURCES tests/hostres_test.cpp tests/fake_vm.cpp LIBS klv_devices LABELS unit)
kelvo_test(NAME io_monitor_module_tests SOURCES tests/io_monitor_module_test.cpp tests/fake_vm.cpp LIBS klv_devices LABELS unit)
kelvo_test(NAME devbind_tests SOURCES tests/devbind_test.cpp tests/fake_vm.cpp LIBS klv_devices LABELS unit)
kelvo_bench(NAME io_monitor_bench SOURCES tests/io_monitor_bench.cpp tests/fake_vm.cpp LIBS klv_devices GTest::gtest)
kelvo_test(NAME io_monitor_winio_tests SOURCES tests/io_monitor_winio_test.cpp tests/fake_vm.cpp LIBS klv_devices LABELS unit)
kelvo_fuzz(NAME io_monitor_fuzz SOURCES tests/io_monitor_fuzz.cpp tests/fake_vm.cpp LIBS klv_devices GTest::gtest)
