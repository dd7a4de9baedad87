# The installed layout: every file the system installs, at its fixed path
# (`cmake --install <build> --prefix /usr`, DESTDIR for a staging tree).
#
#   /usr/bin/dos                     the session program, with file capabilities (never setuid)
#   /usr/bin/win, /usr/bin/Win       links to dos: the names the command line reads
#   /usr/bin/sessconf                the configuration program (once it is built)
#   /usr/sbin/klvd                   the driver host, started by systemd (klvd.service)
#   /usr/lib/kelvo/                  STATICKELVO: alertbox, netrelay (once built),
#                                    publicbin/dos and publicbin/win (what sessconf starts),
#                                    kelvomsg/En.txd (the catalogue), ctb/*.ctb (the code-set tables)
#   /usr/kelvo/, /usr/kelvo/admin/   VARKELVO and the device-token directory
#   /etc/default/kelvo               the settings template; an existing file is kept
#   /usr/lib/systemd/system/klvd.service
#
# The build stages the same install into <build>/stage (target kelvo_stage);
# the end-to-end tests and scripts/run run the staged tree, so what is tested
# is what is installed. Included from the top CMakeLists.txt before the
# folders: kelvo_use_stage() is available to them, and the rules themselves
# are made once every folder has defined its targets.

# The programs look for each other and their data at fixed paths under /usr.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix: /usr, where the fixed paths are" FORCE)
endif()

set(KELVO_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)
# The file capabilities of dos: the device-open privileges and the
# session-node privilege, permitted only; dos raises each where it needs it.
set(KELVO_DOS_FILE_CAPS "cap_dac_read_search,cap_dac_override,cap_sys_admin+p")

# kelvo_use_stage(target): the test runs the staged installation
# (KELVO_STAGE the staging directory, KELVO_DOS_FILE_CAPS the capabilities
# the install gives dos).
function(kelvo_use_stage target)
  target_compile_definitions(${target} PRIVATE KELVO_STAGE="${KELVO_STAGE_DIR}"
                             KELVO_DOS_FILE_CAPS="${KELVO_DOS_FILE_CAPS}")
  add_dependencies(${target} kelvo_stage)
endfunction()

# A symbolic link `name` (relative to the prefix) to `target`.
function(_kelvo_install_link target name)
  install(CODE "
    set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${name}\")
    message(STATUS \"Installing: \${_link} -> ${target}\")
    file(CREATE_LINK ${target} \"\${_link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${name}\")")
endfunction()

function(_kelvo_install_rules)
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(_data_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(_staged)

  install(CODE "
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      message(WARNING \"Installing under \${CMAKE_INSTALL_PREFIX}: the programs look for their files under /usr\")
    endif()")
  install(TARGETS dos RUNTIME DESTINATION bin)
  list(APPEND _staged dos)
  foreach(_name win Win)
    _kelvo_install_link(dos bin/${_name})
  endforeach()
  install(DIRECTORY DESTINATION lib/kelvo/publicbin)
  foreach(_name dos win)
    _kelvo_install_link(../../../bin/dos lib/kelvo/publicbin/${_name})
  endforeach()

  install(TARGETS klvd RUNTIME DESTINATION sbin)
  list(APPEND _staged klvd)
  # Programs that are built only where their libraries are found, or by later work.
  foreach(_prog alertbox:lib/kelvo netrelay:lib/kelvo sessconf:bin)
    string(REPLACE ":" ";" _prog ${_prog})
    list(GET _prog 0 _target)
    list(GET _prog 1 _dir)
    if(TARGET ${_target})
      install(TARGETS ${_target} RUNTIME DESTINATION ${_dir})
      list(APPEND _staged ${_target})
    endif()
  endforeach()

  install(FILES ${CMAKE_BINARY_DIR}/data/kelvomsg/En.txd DESTINATION lib/kelvo/kelvomsg PERMISSIONS ${_data_mode})
  install(DIRECTORY ${CMAKE_BINARY_DIR}/ctb/ DESTINATION lib/kelvo/ctb
          FILE_PERMISSIONS ${_data_mode} FILES_MATCHING PATTERN "*.ctb")
  list(APPEND _staged kelvomsg_catalogue kelvo_ctb_tables)
  install(DIRECTORY DESTINATION kelvo/admin)
  # The default device tokens (the printer spooler doslp and the mouse that
  # a new configuration names). The token directory is the administrator's
  # once it has an index: a later installation leaves it alone.
  install(CODE "
    set(_admin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/kelvo/admin\")
    if(EXISTS \"\${_admin}/tokens\")
      message(STATUS \"Kept: \${_admin}\")
    else()
      file(INSTALL \"${CMAKE_SOURCE_DIR}/data/admin/\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/kelvo/admin\"
           FILE_PERMISSIONS ${_data_mode})
    endif()")

  install(FILES ${CMAKE_SOURCE_DIR}/data/klvd.service DESTINATION lib/systemd/system PERMISSIONS ${_data_mode})

  # The settings file is the administrator's once it exists: a new
  # installation gets the template, a later one leaves the file alone.
  install(CODE "
    set(_settings \"\$ENV{DESTDIR}/etc/default/kelvo\")
    if(EXISTS \"\${_settings}\")
      message(STATUS \"Kept: \${_settings}\")
    else()
      file(INSTALL \"${CMAKE_SOURCE_DIR}/data/default/kelvo\" DESTINATION /etc/default
           FILE_PERMISSIONS ${_data_mode}
           DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    endif()")

  # dos is never setuid: as root the install gives it its file capabilities.
  # A real install that cannot set them fails; a staging one only warns.
  install(CODE "
    set(_dos \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/dos\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _uid STREQUAL \"0\")
      message(STATUS \"Not root: the file capabilities of \${_dos} are not set (as root: setcap ${KELVO_DOS_FILE_CAPS} \${_dos})\")
    else()
      find_program(_setcap setcap PATHS /usr/sbin /sbin)
      set(_rc \"setcap is missing (package libcap2-bin)\")
      if(_setcap)
        execute_process(COMMAND \${_setcap} ${KELVO_DOS_FILE_CAPS} \${_dos} RESULT_VARIABLE _rc)
      endif()
      if(_rc STREQUAL \"0\")
        message(STATUS \"File capabilities of \${_dos}: ${KELVO_DOS_FILE_CAPS}\")
      elseif(\"\$ENV{DESTDIR}\" STREQUAL \"\")
        message(FATAL_ERROR \"Cannot set the file capabilities of \${_dos}: \${_rc}\")
      else()
        message(WARNING \"Cannot set the file capabilities of \${_dos}: \${_rc}\")
      endif()
    endif()")

  add_custom_target(kelvo_stage ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KELVO_STAGE_DIR}
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${KELVO_STAGE_DIR}
            ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix /usr > ${CMAKE_BINARY_DIR}/stage.log
    COMMENT "Staging the installation in ${KELVO_STAGE_DIR}"
    VERBATIM)
  add_dependencies(kelvo_stage ${_staged})
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kelvo_install_rules)
