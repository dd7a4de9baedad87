# The address-space contexts of VM processes (the host's VM86 hook interface).
target_sources(klv_kernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vki_context.cpp)
