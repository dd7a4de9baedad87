# The help-viewer library the configuration program uses (Motif).
find_path(KELVO_HELP_XM_INCLUDE Xm/Xm.h)
find_library(KELVO_HELP_XM_LIB Xm)
find_library(KELVO_HELP_XT_LIB Xt)
find_library(KELVO_HELP_X11_LIB X11)
if(KELVO_HELP_XM_INCLUDE AND KELVO_HELP_XM_LIB AND KELVO_HELP_XT_LIB AND KELVO_HELP_X11_LIB)
  add_library(kelvo_helpview STATIC ${CMAKE_CURRENT_LIST_DIR}/helpview.cpp)
  target_include_directories(kelvo_helpview PUBLIC ${CMAKE_SOURCE_DIR} ${KELVO_HELP_XM_INCLUDE})
  target_link_libraries(kelvo_helpview PUBLIC kelvo_runtime ${KELVO_HELP_XM_LIB} ${KELVO_HELP_XT_LIB}
                        ${KELVO_HELP_X11_LIB})
endif()
