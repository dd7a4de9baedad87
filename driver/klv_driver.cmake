# The klv driver's core: locks and queues, CPU primitives, module and session
# table, VM records and arena, the driver call interface, the CPU back-end seam.
add_library(klv_driver STATIC klv_lock.cpp klv_mem.cpp klv_cpu.cpp klv_cpu_backend.cpp klv_trap.cpp klv_vm86p.cpp
                              klv_module.cpp klv_calls.cpp klv_vm_hooks.cpp klv_devnodes.cpp)
target_link_libraries(klv_driver PUBLIC klv_devices klv_kernel kelvo_runtime)

kelvo_test(NAME klv_driver_tests SOURCES tests/queue_lock_test.cpp tests/arena_test.cpp tests/cpu_test.cpp
           tests/calls_test.cpp tests/vm_hooks_test.cpp LIBS klv_driver kelvo_test_program)

kelvo_fuzz(NAME klv_calls_fuzz SOURCES tests/calls_fuzz.cpp LIBS klv_driver)
if(KELVO_FUZZ)
  # Coverage for the fuzzer inside the driver itself.
  target_compile_options(klv_driver PRIVATE -fsanitize=fuzzer-no-link)
endif()
