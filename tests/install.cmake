# The installation: the layout of `cmake --install`, the capabilities of dos
# and the klvd unit. The tests install this build tree, one at a time (each
# install rewrites the build's install manifest).
kelvo_test(NAME install_e2e_tests SOURCES e2e/install_e2e_test.cpp LABELS e2e RESOURCE_LOCK kelvo_install)
target_compile_definitions(install_e2e_tests PRIVATE
  KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>" KELVO_BUILD_DIR="${CMAKE_BINARY_DIR}" KELVO_CMAKE="${CMAKE_COMMAND}"
  KELVO_SETTINGS_TEMPLATE="${CMAKE_SOURCE_DIR}/data/default/kelvo"
  KELVO_HAVE_ALERTBOX=$<TARGET_EXISTS:alertbox> KELVO_HAVE_NETRELAY=$<TARGET_EXISTS:netrelay>
  KELVO_HAVE_SESSCONF=$<TARGET_EXISTS:sessconf>)
target_include_directories(install_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
add_dependencies(install_e2e_tests kelvo_e2e_run)
kelvo_use_stage(install_e2e_tests)
