# Removed by the message printer and log module.
target_sources(kelvo_runtime PRIVATE stubs/messages_stub.cpp)
