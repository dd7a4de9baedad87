# The message catalogue "kelvomsg": every data/kelvomsg/*.msg compiled into
# <build>/data/kelvomsg/En.txd (the English catalogue; the reader's path search
# finds it through the template <dir>/%N/%L.%C with the code set "txd").
file(GLOB KELVO_MSG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kelvomsg/*.msg)
list(SORT KELVO_MSG_SOURCES)
set(KELVO_CATALOGUE_DIR ${CMAKE_CURRENT_BINARY_DIR}/kelvomsg)
add_custom_command(
  OUTPUT ${KELVO_CATALOGUE_DIR}/En.txd
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVO_CATALOGUE_DIR}
  COMMAND catcomp -o ${KELVO_CATALOGUE_DIR}/En.txd ${KELVO_MSG_SOURCES}
  DEPENDS catcomp ${KELVO_MSG_SOURCES}
  COMMENT "Compiling the message catalogue kelvomsg"
  VERBATIM)
add_custom_target(kelvomsg_catalogue ALL DEPENDS ${KELVO_CATALOGUE_DIR}/En.txd)
