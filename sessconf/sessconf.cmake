# sessconf: the configuration program, with Motif, Xt and Xlib.
find_path(SESSCONF_XM_INCLUDE Xm/Xm.h)
find_library(SESSCONF_XM_LIB Xm)
find_library(SESSCONF_XT_LIB Xt)
find_library(SESSCONF_X11_LIB X11)
if(NOT SESSCONF_XM_INCLUDE OR NOT SESSCONF_XM_LIB OR NOT SESSCONF_XT_LIB OR NOT SESSCONF_X11_LIB
   OR NOT TARGET kelvo_helpview)
  message(WARNING "Motif, Xt or Xlib not found: sessconf is not built")
  return()
endif()

# The dialogs and services; the program and the tests link it.
add_library(sessconf_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browsers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conflicts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drives.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fonts_help.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formutil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework.cpp
  ${CMAKE_CURRENT_LIST_DIR}/labels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maindialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maindialog_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loadcd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mainutil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/newtoken.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pathcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saveas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speckey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startfiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokendialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_menus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/volumes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winsetup.cpp)
target_include_directories(sessconf_core PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${SESSCONF_XM_INCLUDE})
target_link_libraries(sessconf_core PUBLIC kelvo_config kelvo_tokens kelvo_runtime kelvo_helpview
  ${SESSCONF_XM_LIB} ${SESSCONF_XT_LIB} ${SESSCONF_X11_LIB})

add_executable(sessconf ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(sessconf PRIVATE sessconf_core)
install(TARGETS sessconf RUNTIME DESTINATION bin)

add_executable(sessconf_command_child ${CMAKE_CURRENT_LIST_DIR}/tests/command_child.cpp)
kelvo_test(NAME sessconf_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sessconf_unit_test.cpp
  LIBS sessconf_core kelvo_test_program)
target_compile_definitions(sessconf_unit_tests PRIVATE
  COMMAND_CHILD="$<TARGET_FILE:sessconf_command_child>"
  CATCOMP="$<TARGET_FILE:catcomp>"
  KELVO_SESSCONF_MSG="${CMAKE_SOURCE_DIR}/data/kelvomsg/sessconf.msg")
add_dependencies(sessconf_unit_tests sessconf_command_child catcomp)
kelvo_test(NAME sessconf_mainutil_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sessconf_mainutil_test.cpp
  LIBS sessconf_core kelvo_test_program)

# The X tests read the cursor a program shows through XFIXES.
find_library(SESSCONF_XFIXES_LIB Xfixes)
find_path(SESSCONF_XFIXES_INCLUDE X11/extensions/Xfixes.h)
set(SESSCONF_X11_TESTS OFF)
if((TARGET kelvo_x11 OR EXISTS ${CMAKE_SOURCE_DIR}/tests/x11/x11_harness.cpp)
   AND SESSCONF_XFIXES_LIB AND SESSCONF_XFIXES_INCLUDE)
  set(SESSCONF_X11_TESTS ON)
elseif(NOT SESSCONF_XFIXES_LIB OR NOT SESSCONF_XFIXES_INCLUDE)
  message(WARNING "libXfixes not found: the sessconf X tests are not built")
endif()

if(SESSCONF_X11_TESTS)
  kelvo_test(NAME sessconf_x11_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sessconf_x11_test.cpp
    LIBS sessconf_core kelvo_x11 kelvo_test_program ${SESSCONF_XFIXES_LIB} LABELS x11)
endif()
if(SESSCONF_X11_TESTS)
  kelvo_test(NAME sessconf_program_x11_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sessconf_program_x11_test.cpp
    LIBS kelvo_x11 LABELS x11)
  target_compile_definitions(sessconf_program_x11_tests PRIVATE SESSCONF_PROGRAM="$<TARGET_FILE:sessconf>")
  add_dependencies(sessconf_program_x11_tests sessconf)
endif()
if(SESSCONF_X11_TESTS)
  kelvo_test(NAME sessconf_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sessconf_e2e_test.cpp
    LIBS kelvo_x11 kelvo_config kelvo_tokens kelvo_runtime kelvo_test_program ${SESSCONF_XFIXES_LIB} LABELS e2e x11)
  target_compile_definitions(sessconf_e2e_tests PRIVATE SESSCONF_PROGRAM="$<TARGET_FILE:sessconf>"
    KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>" KELVO_CATALOGUE="${CMAKE_BINARY_DIR}/data/kelvomsg/En.txd")
  add_dependencies(sessconf_e2e_tests sessconf kelvo_e2e_run kelvomsg_catalogue)
  kelvo_use_stage(sessconf_e2e_tests)
endif()

kelvo_test(NAME sessconf_token_list_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/token_lists_test.cpp
  LIBS sessconf_core kelvo_test_program)
kelvo_test(NAME sessconf_token_store_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/token_store_test.cpp
  LIBS sessconf_core kelvo_test_program)

# The administration dialogs' outside programs: our stand-ins, laid out as
# they are installed (a tree to overlay /usr with).
set(SESSCONF_STANDINS ${CMAKE_SOURCE_DIR}/tests/e2e/standins)
set(SESSCONF_STANDIN_USR ${CMAKE_BINARY_DIR}/tests/sessconf-standins/usr)
add_executable(sessconf_textfix ${SESSCONF_STANDINS}/textfix.cpp)
set(sessconf_standin_files
  "standin-record.sh:record.sh:lib/kelvo/standin-record.sh"
  "discmount:discmount:lib/kelvo/discmount"
  "srcscan.sh:srcscan.sh:lib/kelvo/srcscan.sh"
  "volmaker:volmaker:lib/kelvo/volmaker"
  "dtpad:dtpad:dt/bin/dtpad"
  "guestsetup:guestsetup:bin/guestsetup"
  "mediaimport:mediaimport:bin/mediaimport"
  "imagebuild:imagebuild:bin/imagebuild")
set(sessconf_standin_commands)
set(sessconf_standin_outputs)
foreach(entry ${sessconf_standin_files})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 1 src)
  list(GET parts 2 rel)
  list(APPEND sessconf_standin_outputs ${SESSCONF_STANDIN_USR}/${rel})
  add_custom_command(OUTPUT ${SESSCONF_STANDIN_USR}/${rel}
    COMMAND ${CMAKE_COMMAND} -E copy ${SESSCONF_STANDINS}/${src} ${SESSCONF_STANDIN_USR}/${rel}
    DEPENDS ${SESSCONF_STANDINS}/${src} VERBATIM)
endforeach()
add_custom_command(OUTPUT ${SESSCONF_STANDIN_USR}/lib/kelvo/textfix
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:sessconf_textfix> ${SESSCONF_STANDIN_USR}/lib/kelvo/textfix
  DEPENDS sessconf_textfix VERBATIM)
add_custom_target(sessconf_standins ALL
  DEPENDS ${sessconf_standin_outputs} ${SESSCONF_STANDIN_USR}/lib/kelvo/textfix)
if(SESSCONF_X11_TESTS)
  kelvo_test(NAME sessconf_admin_x11_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/admin_x11_test.cpp
    LIBS sessconf_core kelvo_x11 kelvo_test_program LABELS x11)
  target_compile_definitions(sessconf_admin_x11_tests PRIVATE SESSCONF_STANDIN_USR="${SESSCONF_STANDIN_USR}")
  add_dependencies(sessconf_admin_x11_tests sessconf_standins)
endif()
if(SESSCONF_X11_TESTS)
  kelvo_test(NAME sessconf_admin_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/admin_e2e_test.cpp
    LIBS sessconf_core kelvo_x11 kelvo_tokens kelvo_runtime kelvo_test_program LABELS e2e x11)
  target_compile_definitions(sessconf_admin_e2e_tests PRIVATE SESSCONF_PROGRAM="$<TARGET_FILE:sessconf>"
    KELVO_E2E_RUN="$<TARGET_FILE:kelvo_e2e_run>" KELVO_CATALOGUE="${CMAKE_BINARY_DIR}/data/kelvomsg/En.txd"
    SESSCONF_STANDIN_USR="${SESSCONF_STANDIN_USR}")
  add_dependencies(sessconf_admin_e2e_tests sessconf kelvo_e2e_run kelvomsg_catalogue sessconf_standins)
  kelvo_use_stage(sessconf_admin_e2e_tests)
endif()
