# Removed by the settings module.
target_sources(kelvo_runtime PRIVATE stubs/settings_stub.cpp)
