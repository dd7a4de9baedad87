# The emulator's area of a VM (call 21), shown to the guest by the CPU back end.
target_sources(klv_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/klv_em_area.cpp)
