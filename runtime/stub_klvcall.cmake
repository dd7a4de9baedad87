# Removed by the driver-call wrappers.
target_sources(kelvo_runtime PRIVATE stubs/klvcall_stub.cpp)
