# Driver-call wrappers on the device-node layer.
target_sources(kelvo_runtime PRIVATE klvcall.cpp)
target_link_libraries(kelvo_runtime PUBLIC kelvo_devnode)
