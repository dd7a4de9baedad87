# The server loop and the packet transport.
target_sources(kelvo_bridge PRIVATE bxp_transport.cpp bxp_server.cpp guest_view.cpp seams.cpp)
