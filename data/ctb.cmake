# The code-set tables, generated into the build tree (build/<tree>/ctb), where
# the tests find them.
set(_kelvo_ctb_dir ${CMAKE_BINARY_DIR}/ctb)
set(_kelvo_ctb_files)
foreach(_t 8859 ISO-8859-1 ISO8859-1 iso88591 88591 pc437 pc850 pc852 pc860 pc863 pc865 pc866
           pc1250 pc1251 pc1252 pc932)
  list(APPEND _kelvo_ctb_files ${_kelvo_ctb_dir}/${_t}.ctb)
endforeach()
add_custom_command(
  OUTPUT ${_kelvo_ctb_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kelvo_ctb_dir}
  COMMAND kelvo_ctbgen ${_kelvo_ctb_dir}
  DEPENDS kelvo_ctbgen
  COMMENT "Generating the code-set tables"
  VERBATIM)
add_custom_target(kelvo_ctb_tables ALL DEPENDS ${_kelvo_ctb_files})
