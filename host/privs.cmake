# Tests of the privilege layer against /proc/<pid>/status.
kelvo_test(NAME host_privs_tests SOURCES tests/privs_test.cpp LIBS kelvo_host)
