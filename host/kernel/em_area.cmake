# Where a caller has mapped a file it hands to the driver (the emulator's area).
target_sources(klv_kernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ksvc_maps.cpp)
