# Build-time generator of the code-set tables (.ctb) from the host's iconv.
add_executable(kelvo_ctbgen ctbgen/ctbgen.cpp)
target_include_directories(kelvo_ctbgen PRIVATE ${CMAKE_SOURCE_DIR}/runtime/include)
