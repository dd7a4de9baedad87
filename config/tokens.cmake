# Device tokens. kelvo_tokens_dos is the launcher's build: reading and
# validation only. kelvo_tokens adds the token file writer and the index
# updates of the configuration program.
set(KELVO_TOKENS_READ_SOURCES
    token_common.cpp token_errors.cpp token_index.cpp token_parse.cpp token_validate.cpp)
list(TRANSFORM KELVO_TOKENS_READ_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

add_library(kelvo_tokens_dos STATIC ${KELVO_TOKENS_READ_SOURCES})
target_include_directories(kelvo_tokens_dos PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kelvo_tokens_dos PUBLIC kelvo_msgtext kelvo_runtime)

add_library(kelvo_tokens STATIC ${KELVO_TOKENS_READ_SOURCES}
            token_write.cpp token_lock.cpp token_admin.cpp)
target_include_directories(kelvo_tokens PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kelvo_tokens PUBLIC kelvo_msgtext kelvo_runtime)

kelvo_test(NAME token_parse_tests
           SOURCES tests/token_parse_test.cpp
           LIBS kelvo_tokens_dos kelvo_test_program)
target_compile_definitions(token_parse_tests PRIVATE
                           KELVO_TOKENS_MSG="${CMAKE_SOURCE_DIR}/data/kelvomsg/tokens.msg")
kelvo_test(NAME token_index_tests
           SOURCES tests/token_index_test.cpp
           LIBS kelvo_tokens_dos kelvo_test_program)
kelvo_test(NAME token_write_tests
           SOURCES tests/token_write_test.cpp
           LIBS kelvo_tokens kelvo_test_program)
kelvo_test(NAME token_admin_tests
           SOURCES tests/token_admin_test.cpp
           LIBS kelvo_tokens kelvo_test_program)
target_include_directories(token_admin_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
kelvo_fuzz(NAME token_parse_fuzz
           SOURCES tests/token_parse_fuzz.cpp
           LIBS kelvo_tokens kelvo_test_program)
kelvo_test(NAME token_e2e_tests
           SOURCES tests/token_e2e_test.cpp tests/private_admin.cpp
           LIBS kelvo_tokens kelvo_test_program
           LABELS e2e)
