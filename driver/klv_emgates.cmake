# The emulator's trap gates of call 23, in the VM record's software IDT.
target_sources(klv_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/klv_emgates.cpp)
