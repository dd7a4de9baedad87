# The bounds-checked view of guest memory (part of kelvo_host).
target_sources(kelvo_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/guest_memory.cpp)
kelvo_test(NAME guest_memory_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/guest_memory_test.cpp
           LIBS kelvo_host)
