# File names: wildcards, attributes, mapping, unmapping, automount keys,
# translation and MAPNAME.
set(_kelvo_dxs_name_sources dxs_drive.cpp dxs_wildcard.cpp dxs_attr.cpp dxs_namemap.cpp dxs_unmap.cpp
  dxs_automount.cpp dxs_cvtname.cpp dxs_mapname.cpp)
# Directory searches and the status, attribute, directory, lock and exit
# handlers.
list(APPEND _kelvo_dxs_name_sources dxs_search.cpp dxs_status.cpp dxs_vfile_seam.cpp)
# Delete, rename and the directories; console input.
list(APPEND _kelvo_dxs_name_sources dxs_nameops.cpp dxs_console.cpp)
# Open, create, read, write, seek and close.
list(APPEND _kelvo_dxs_name_sources dxs_fileio.cpp)
# The DXS request dispatcher: frames and codes, packet buffers, feature
# negotiation, code-set selection and the packet trace.
add_library(kelvo_dxs STATIC
  dxs_frame.cpp dxs_buffers.cpp dxs_features.cpp dxs_nls.cpp dxs_error.cpp dxs_dispatch.cpp
  dxs_trace.cpp dxs_script.cpp dxs_autoexec.cpp ${_kelvo_dxs_name_sources})
target_include_directories(kelvo_dxs PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvo_dxs PUBLIC kelvo_runtime kelvo_fileserver kelvo_host_nis kelvo_host)

# The transport side over a plain guest buffer (tests, fuzzing, test server).
add_library(kelvo_dxs_testing STATIC dxs_testservices.cpp)
target_link_libraries(kelvo_dxs_testing PUBLIC kelvo_dxs)

set(_kelvo_dxs_test_defs KELVO_CTB_DIR="${CMAKE_BINARY_DIR}/ctb")

kelvo_test(NAME dxs_names_tests
  SOURCES tests/dxs_wildcard_test.cpp tests/dxs_namemap_test.cpp tests/dxs_unmap_test.cpp
          tests/dxs_cvtname_test.cpp
  LIBS kelvo_dxs_testing kelvo_test_program)
target_compile_definitions(dxs_names_tests PRIVATE ${_kelvo_dxs_test_defs}
  KELVO_NAMES_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(dxs_names_tests kelvo_ctb_tables)

kelvo_test(NAME dxs_search_tests
  SOURCES tests/dxs_search_test.cpp tests/dxs_status_test.cpp
  LIBS kelvo_dxs_testing kelvo_test_program)
target_compile_definitions(dxs_search_tests PRIVATE ${_kelvo_dxs_test_defs}
  KELVO_NAMES_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(dxs_search_tests kelvo_ctb_tables)

kelvo_test(NAME dxs_nameops_tests
  SOURCES tests/dxs_nameops_test.cpp rlock/tests/rl_fixture.cpp
  LIBS kelvo_dxs_testing kelvo_test_program)
target_compile_definitions(dxs_nameops_tests PRIVATE ${_kelvo_dxs_test_defs}
  KELVO_NAMES_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(dxs_nameops_tests kelvo_ctb_tables)

kelvo_test(NAME dxs_tests
  SOURCES tests/dxs_frame_test.cpp tests/dxs_dispatch_test.cpp tests/dxs_nls_test.cpp
          tests/dxs_trace_test.cpp
  LIBS kelvo_dxs_testing kelvo_test_program)
target_compile_definitions(dxs_tests PRIVATE ${_kelvo_dxs_test_defs})
add_dependencies(dxs_tests kelvo_ctb_tables)

# The test server around the real dispatcher and the probe that drives it.
add_executable(dxs_testserver dxs_testserver.cpp)
target_link_libraries(dxs_testserver PRIVATE kelvo_dxs_testing kelvo_test_program)
add_executable(dxs_probe dxs_probe.cpp)
target_link_libraries(dxs_probe PRIVATE kelvo_dxs kelvo_test_program)

kelvo_test(NAME dxs_e2e_tests SOURCES tests/dxs_e2e_test.cpp LABELS e2e)
target_compile_definitions(dxs_e2e_tests PRIVATE ${_kelvo_dxs_test_defs}
  KELVO_DXS_PROBE="$<TARGET_FILE:dxs_probe>" KELVO_DXS_SERVER="$<TARGET_FILE:dxs_testserver>")
add_dependencies(dxs_e2e_tests dxs_probe dxs_testserver kelvo_ctb_tables kelvomsg_catalogue)

kelvo_test(NAME dxs_search_e2e_tests SOURCES tests/dxs_search_e2e_test.cpp LABELS e2e)
target_compile_definitions(dxs_search_e2e_tests PRIVATE ${_kelvo_dxs_test_defs}
  KELVO_DXS_PROBE="$<TARGET_FILE:dxs_probe>" KELVO_DXS_SERVER="$<TARGET_FILE:dxs_testserver>"
  KELVO_BUILD_FS_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(dxs_search_e2e_tests dxs_probe dxs_testserver kelvo_ctb_tables kelvomsg_catalogue)

kelvo_test(NAME dxs_open_e2e_tests SOURCES tests/dxs_open_e2e_test.cpp LIBS kelvo_host LABELS e2e)
target_compile_definitions(dxs_open_e2e_tests PRIVATE ${_kelvo_dxs_test_defs}
  KELVO_DXS_PROBE="$<TARGET_FILE:dxs_probe>" KELVO_DXS_SERVER="$<TARGET_FILE:dxs_testserver>"
  KELVO_BUILD_FS_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(dxs_open_e2e_tests dxs_probe dxs_testserver kelvo_ctb_tables kelvomsg_catalogue)

# The dispatcher's sources are compiled into the target so that the fuzzer
# sees their coverage.
kelvo_fuzz(NAME dxs_dispatch_fuzz
  SOURCES tests/dxs_dispatch_fuzz.cpp dxs_frame.cpp dxs_buffers.cpp dxs_features.cpp dxs_nls.cpp
          dxs_error.cpp dxs_dispatch.cpp dxs_trace.cpp dxs_testservices.cpp dxs_autoexec.cpp ${_kelvo_dxs_name_sources}
  LIBS kelvo_runtime kelvo_fileserver kelvo_host_nis kelvo_host kelvo_test_program)
if(TARGET dxs_dispatch_fuzz)
  target_compile_definitions(dxs_dispatch_fuzz PRIVATE ${_kelvo_dxs_test_defs})
  target_include_directories(dxs_dispatch_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  add_dependencies(dxs_dispatch_fuzz kelvo_ctb_tables)
endif()

kelvo_fuzz(NAME dxs_names_fuzz
  SOURCES tests/dxs_names_fuzz.cpp dxs_frame.cpp dxs_buffers.cpp dxs_features.cpp dxs_nls.cpp
          dxs_error.cpp dxs_dispatch.cpp dxs_trace.cpp ${_kelvo_dxs_name_sources}
  LIBS kelvo_runtime kelvo_fileserver kelvo_host_nis kelvo_host kelvo_test_program)
if(TARGET dxs_names_fuzz)
  target_compile_definitions(dxs_names_fuzz PRIVATE ${_kelvo_dxs_test_defs})
  target_include_directories(dxs_names_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  add_dependencies(dxs_names_fuzz kelvo_ctb_tables)
endif()

kelvo_bench(NAME dxs_search_bench SOURCES tests/dxs_search_bench.cpp
  LIBS kelvo_dxs_testing kelvo_test_program)
if(TARGET dxs_search_bench)
  target_compile_definitions(dxs_search_bench PRIVATE ${_kelvo_dxs_test_defs}
    KELVO_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(dxs_search_bench kelvo_ctb_tables)
endif()

# Print files are printed through the bridge's print job.
kelvo_test(NAME dxs_fileio_tests
  SOURCES tests/dxs_fileio_test.cpp rlock/tests/rl_fixture.cpp
  LIBS kelvo_dxs_testing kelvo_bridge kelvo_test_program)
target_compile_definitions(dxs_fileio_tests PRIVATE ${_kelvo_dxs_test_defs}
  KELVO_NAMES_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(dxs_fileio_tests kelvo_ctb_tables)
