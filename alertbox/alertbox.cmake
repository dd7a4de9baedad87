# alertbox: the X message box program, with Motif, Xt and Xlib.
find_path(ALERTBOX_XM_INCLUDE Xm/MessageB.h)
find_path(ALERTBOX_X11_INCLUDE X11/Intrinsic.h)
find_library(ALERTBOX_XM_LIB Xm)
find_library(ALERTBOX_XT_LIB Xt)
find_library(ALERTBOX_X11_LIB X11)

if(NOT ALERTBOX_XM_INCLUDE OR NOT ALERTBOX_X11_INCLUDE OR NOT ALERTBOX_XM_LIB
   OR NOT ALERTBOX_XT_LIB OR NOT ALERTBOX_X11_LIB)
  message(WARNING "Motif, Xt or Xlib not found: alertbox is not built")
  return()
endif()

# Option parsing, text conversion and titles, shared by the program and its tests.
add_library(alertbox_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/titles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/box.cpp)
target_include_directories(alertbox_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  ${ALERTBOX_XM_INCLUDE} ${ALERTBOX_X11_INCLUDE})
target_link_libraries(alertbox_core PUBLIC kelvo_runtime
  ${ALERTBOX_XM_LIB} ${ALERTBOX_XT_LIB} ${ALERTBOX_X11_LIB})

add_executable(alertbox ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(alertbox PRIVATE alertbox_core)

kelvo_test(NAME alertbox_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/options_test.cpp
  LIBS alertbox_core kelvo_test_program)

if(TARGET kelvo_x11 OR EXISTS ${CMAKE_SOURCE_DIR}/tests/x11/x11_harness.cpp)
  kelvo_test(NAME alertbox_x11_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/alertbox_x11_test.cpp
    LIBS kelvo_x11 LABELS x11)
  target_compile_definitions(alertbox_x11_tests PRIVATE ALERTBOX_PROGRAM="$<TARGET_FILE:alertbox>")
  add_dependencies(alertbox_x11_tests alertbox)
endif()

kelvo_fuzz(NAME alertbox_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/text_fuzz.cpp
  LIBS alertbox_core kelvo_test_program)
