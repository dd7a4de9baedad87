# kelvo_include_fragments(): include every *.cmake file in the current folder.
macro(kelvo_include_fragments)
  file(GLOB _kelvo_frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _kelvo_frags)
  foreach(_f ${_kelvo_frags})
    include(${_f})
  endforeach()
endmacro()

# kelvo_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK r])
# A GoogleTest executable registered with CTest test by test.
function(kelvo_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kelvo_testmain GTest::gtest GTest::gmock)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests that share a resource lock (e.g. guests timed by the virtual clock
  # under a loaded machine) run one at a time among themselves.
  set(_lock)
  if(T_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${_lock}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kelvo_fuzz(NAME name_fuzz SOURCES ... [LIBS ...]): a libFuzzer target (name ends in _fuzz), built only
# in the clang tree with KELVO_FUZZ on. The CI runs each for a bounded time.
function(kelvo_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KELVO_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  # scripts/fuzz runs every build/asan/fuzz/*_fuzz program.
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
                                            OUTPUT_NAME ${F_NAME})
  set_property(GLOBAL APPEND PROPERTY KELVO_FUZZ_TARGETS ${F_NAME})
endfunction()

# kelvo_fuzz_coverage(): called once every target exists. The project's own
# static libraries each fuzz target links (directly or through others) are
# compiled with coverage, so the fuzzer sees the code it drives, not only its
# harness file.
function(_kelvo_fuzz_collect target out)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  if(NOT _libs)
    return()
  endif()
  foreach(_l ${_libs})
    if(TARGET ${_l} AND NOT _l IN_LIST ${out})
      get_target_property(_imported ${_l} IMPORTED)
      get_target_property(_type ${_l} TYPE)
      if(NOT _imported AND _type STREQUAL "STATIC_LIBRARY")
        list(APPEND ${out} ${_l})
        _kelvo_fuzz_collect(${_l} ${out})
      endif()
    endif()
  endforeach()
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

function(kelvo_fuzz_coverage)
  get_property(_targets GLOBAL PROPERTY KELVO_FUZZ_TARGETS)
  set(_covered)
  foreach(_t ${_targets})
    _kelvo_fuzz_collect(${_t} _covered)
  endforeach()
  foreach(_l ${_covered})
    set_property(TARGET ${_l} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  endforeach()
endfunction()

# kelvo_bench(NAME name SOURCES ... [LIBS ...]): a Google Benchmark program.
function(kelvo_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KELVO_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
