# Stale translated code: the ranges other writers changed, applied by the
# VM's trap loop before the guest runs on.
target_sources(klvd PRIVATE cpu_invalidate.cpp)

kelvo_test(NAME klvd_invalidate_tests SOURCES tests/cpu_invalidate_test.cpp cpu_invalidate.cpp dlnk.cpp
           LIBS klv_driver kelvo_cpu kelvo_test_program)
