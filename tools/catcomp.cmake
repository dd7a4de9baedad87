# catcomp: the message-catalogue compiler, run at build time (data/kelvomsg.cmake).
add_library(kelvo_catcomp_lib STATIC catcomp/catcomp_lib.cpp)
target_include_directories(kelvo_catcomp_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/catcomp
                                                    ${CMAKE_SOURCE_DIR}/runtime/include)
add_executable(catcomp catcomp/catcomp.cpp)
target_link_libraries(catcomp PRIVATE kelvo_catcomp_lib)

kelvo_test(NAME catcomp_tests SOURCES catcomp/tests/catcomp_test.cpp
           LIBS kelvo_catcomp_lib kelvo_runtime kelvo_test_program)
