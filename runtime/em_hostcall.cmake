# The emulator's host calls: checks and the VM process's side of them.
target_sources(kelvo_runtime PRIVATE em_hostcall.cpp)
