# The byte send to the display server through the VM's F86 device.
target_sources(klv_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/klv_f86.cpp)
