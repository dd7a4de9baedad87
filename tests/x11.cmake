# The X test harness (tests/x11/): Xvfb per test process, XTEST input, and
# reading windows, properties and pixels back from the server.
find_path(KELVO_X11_XTEST_INCLUDE X11/extensions/XTest.h)
find_path(KELVO_X11_RECORD_INCLUDE X11/extensions/record.h)
find_library(KELVO_X11_X11_LIB X11)
find_library(KELVO_X11_XTST_LIB Xtst)
if(KELVO_X11_XTEST_INCLUDE AND KELVO_X11_RECORD_INCLUDE AND KELVO_X11_X11_LIB AND KELVO_X11_XTST_LIB)
  add_library(kelvo_x11 STATIC x11/x11_harness.cpp)
  target_include_directories(kelvo_x11 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/x11 ${KELVO_X11_XTEST_INCLUDE})
  target_include_directories(kelvo_x11 PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(kelvo_x11 PUBLIC GTest::gtest ${KELVO_X11_XTST_LIB} ${KELVO_X11_X11_LIB})
  target_compile_definitions(kelvo_x11 PRIVATE KELVO_X11_ARTIFACTS="${CMAKE_BINARY_DIR}/tests/x11")

  kelvo_test(NAME x11_harness_tests SOURCES x11/harness_test.cpp LIBS kelvo_x11 LABELS x11)
else()
  message(WARNING "Xlib or libXtst not found: the X tests are not built")
endif()
