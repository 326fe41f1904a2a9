# The product package: a Debian package built with CPack (scripts/package).
#
#   /usr/lib/corvelopc/            the program folder: CORVELOPC, Halvex,
#                                  Install, every device plug-in and the
#                                  web console's page (console/)
#   /etc/corvelopc/                the shipped ini files (conffiles: an
#                                  upgrade keeps a site's edits)
#   /var/lib/corvelopc/            the home folder of the service, with links
#                                  to the ini files in /etc/corvelopc
#   /lib/systemd/system/CORVEL_OPC_SERVER.service
#                                  the service: Halvex as the account
#                                  corvelopc, which the maintainer scripts make

set(CORVEL_SERVICE_NAME CORVEL_OPC_SERVER)
set(CORVEL_PACKAGE_NAME corvelopc)
set(CORVEL_PACKAGE_USER corvelopc)
set(CORVEL_PACKAGE_PROGRAM_DIR /usr/lib/corvelopc)
set(CORVEL_PACKAGE_CONFIG /etc/corvelopc)
set(CORVEL_PACKAGE_HOME /var/lib/corvelopc)
set(CORVEL_PACKAGE_UNIT_DIR /lib/systemd/system)
set(CORVEL_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package-stage)

# Every shared-module target under a folder and its sub-folders: the device
# plug-ins, whichever models modules/ builds.
function(corvel_collect_plugins dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvel_collect_plugins(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

corvel_collect_plugins(${CMAKE_SOURCE_DIR}/modules CORVEL_PACKAGE_PLUGINS)

install(TARGETS CORVELOPC Halvex Install RUNTIME DESTINATION ${CORVEL_PACKAGE_PROGRAM_DIR})
install(TARGETS ${CORVEL_PACKAGE_PLUGINS} LIBRARY DESTINATION ${CORVEL_PACKAGE_PROGRAM_DIR})
# The web console's page, beside the program that serves it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/console/page/ DESTINATION ${CORVEL_PACKAGE_PROGRAM_DIR}/console)

# The shipped ini files, each a conffile, and a link to it in the home folder.
file(GLOB_RECURSE shipped RELATIVE ${CMAKE_SOURCE_DIR}/deploy/home ${CMAKE_SOURCE_DIR}/deploy/home/*)
set(conffiles "")
set(homeLinks "")
foreach(file IN LISTS shipped)
  get_filename_component(sub ${file} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/deploy/home/${file} DESTINATION ${CORVEL_PACKAGE_CONFIG}/${sub})
  string(APPEND conffiles "${CORVEL_PACKAGE_CONFIG}/${file}\n")
  set(link ${CORVEL_PACKAGE_STAGE}/home/${file})
  get_filename_component(linkDir ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${linkDir})
  file(CREATE_LINK ${CORVEL_PACKAGE_CONFIG}/${file} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${CORVEL_PACKAGE_HOME}/${sub})
  list(APPEND homeLinks ${file})
endforeach()
install(DIRECTORY DESTINATION ${CORVEL_PACKAGE_HOME})
install(DIRECTORY DESTINATION ${CORVEL_PACKAGE_HOME}/DeviceInfo)
file(WRITE ${CORVEL_PACKAGE_STAGE}/conffiles "${conffiles}")

configure_file(${CMAKE_SOURCE_DIR}/deploy/systemd/${CORVEL_SERVICE_NAME}.service.in
               ${CORVEL_PACKAGE_STAGE}/${CORVEL_SERVICE_NAME}.service @ONLY)
install(FILES ${CORVEL_PACKAGE_STAGE}/${CORVEL_SERVICE_NAME}.service DESTINATION ${CORVEL_PACKAGE_UNIT_DIR})

foreach(script IN ITEMS postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/deploy/debian/${script}.in ${CORVEL_PACKAGE_STAGE}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
endforeach()

# What the package must hold, for the package test: one path a line.
set(manifest "")
foreach(program IN ITEMS CORVELOPC Halvex Install)
  string(APPEND manifest "${CORVEL_PACKAGE_PROGRAM_DIR}/${program}\n")
endforeach()
foreach(plugin IN LISTS CORVEL_PACKAGE_PLUGINS)
  string(APPEND manifest "${CORVEL_PACKAGE_PROGRAM_DIR}/$<TARGET_FILE_NAME:${plugin}>\n")
endforeach()
foreach(file IN ITEMS index.html console.css js/main.js js/items.js)
  string(APPEND manifest "${CORVEL_PACKAGE_PROGRAM_DIR}/console/${file}\n")
endforeach()
foreach(file IN LISTS homeLinks)
  string(APPEND manifest "${CORVEL_PACKAGE_CONFIG}/${file}\n${CORVEL_PACKAGE_HOME}/${file}\n")
endforeach()
string(APPEND manifest "${CORVEL_PACKAGE_UNIT_DIR}/${CORVEL_SERVICE_NAME}.service\n")
file(GENERATE OUTPUT ${CORVEL_PACKAGE_STAGE}/manifest.txt CONTENT "${manifest}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CORVEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "CORVELOPC maintainers <corvelopc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OPC UA server for Ethernet and cellular remote I/O devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Collects the values of Ethernet and cellular remote I/O devices and publishes them as OPC UA items; runs as the system service CORVEL_OPC_SERVER.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts' tools; the platform plug-in Qt draws with when
# there is no display comes with libqt6gui6, the SQLite driver does not.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CORVEL_PACKAGE_STAGE}/conffiles ${CORVEL_PACKAGE_STAGE}/postinst ${CORVEL_PACKAGE_STAGE}/prerm
    ${CORVEL_PACKAGE_STAGE}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
