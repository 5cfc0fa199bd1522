# Installation for hosts: both libraries under their versioned names, the
# host header with the headers it includes (in one folder of their own),
# a pkg-config file and a CMake package.  Everything installed is
# relocatable: it finds its files relative to where it lies, so a copy
# installed with --prefix, DESTDIR or a package works alike.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QEL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qelsock)
set(QEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qelsock)
set(QEL_INSTALL_PCDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The source folders the build includes from serve the build only; an
# installed copy finds every header in its one folder.
foreach(lib qelrt qelsock)
  get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  list(TRANSFORM dirs REPLACE "^(.+)$" "$<BUILD_INTERFACE:\\1>")
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               ${dirs} "$<INSTALL_INTERFACE:${QEL_INSTALL_INCLUDEDIR}>")
endforeach()
# The module finds the runtime beside itself wherever both are installed.
set_property(TARGET qelsock PROPERTY INSTALL_RPATH "$ORIGIN")

install(TARGETS qelrt qelsock EXPORT qelsockTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
        ${PROJECT_SOURCE_DIR}/include/qelsock.h
        ${PROJECT_SOURCE_DIR}/include/qelcrit.h
        ${PROJECT_SOURCE_DIR}/include/qelident.h
        ${PROJECT_SOURCE_DIR}/include/qelmem.h
        ${PROJECT_SOURCE_DIR}/include/qeltypes.h
        ${PROJECT_SOURCE_DIR}/sock/qsck_def.h
        ${PROJECT_SOURCE_DIR}/sock/qsck_fun.h
        ${PROJECT_SOURCE_DIR}/sock/qsck_str.h
        DESTINATION ${QEL_INSTALL_INCLUDEDIR})

# find_package(qelsock): the imported targets qelsock::qelsock (which
# brings qelsock::qelrt along) and the version check, which also refuses
# a copy built for the other word size.
install(EXPORT qelsockTargets NAMESPACE qelsock:: DESTINATION ${QEL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qelsockConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/qelsockConfig.cmake
                              INSTALL_DESTINATION ${QEL_INSTALL_CMAKEDIR}
                              PATH_VARS QEL_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qelsockConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qelsockConfig.cmake ${CMAKE_BINARY_DIR}/qelsockConfigVersion.cmake
        DESTINATION ${QEL_INSTALL_CMAKEDIR})

# pkg-config: the prefix is the one installed into, known only when the
# installation runs (cmake --install --prefix, or a package's /usr).  Hosts
# get the module alone; the runtime it depends on is found through it.
# The file is made in a folder of each destination's own, so that builds
# installed into several prefixes at once do not overwrite each other's.
set(QEL_PREFIX "@QEL_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qelsock.pc.in ${CMAKE_BINARY_DIR}/qelsock.pc.tmpl @ONLY)
install(CODE "
  file(READ \"${CMAKE_BINARY_DIR}/qelsock.pc.tmpl\" pc)
  string(REPLACE \"@QEL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  string(MD5 dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/pkgconfig-\${dest}/qelsock.pc\" \"\${pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QEL_INSTALL_PCDIR}\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/pkgconfig-\${dest}/qelsock.pc\")")

# The relay as a system service: a systemd unit template, one instance per
# configuration file, and a socket unit template that holds an instance's
# listener across its restarts, with a commented sample of that file beside the
# instances' files, and the relay's documentation, which the unit names.
# The unit names the installed qelhost and the folder of the files, known
# only when the installation runs: the files live in /etc for the prefix
# /usr (the package), in PREFIX/etc otherwise, as GNUInstallDirs has it.
# The unit goes to PREFIX/lib/systemd/system, which systemd searches for
# /usr and /usr/local alike.
install(FILES ${PROJECT_SOURCE_DIR}/docs/relay.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(prefix STREQUAL \"/usr\")
    set(QEL_CONFDIR /etc/qelhost/relay)
  else()
    set(QEL_CONFDIR \"\${prefix}/etc/qelhost/relay\")
  endif()
  set(QEL_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(QEL_DOCDIR \"\${prefix}/${CMAKE_INSTALL_DOCDIR}\")
  string(MD5 dest \"\$ENV{DESTDIR}\${prefix}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/qelhost-relay@.service.in\"
                 \"${CMAKE_BINARY_DIR}/systemd-\${dest}/qelhost-relay@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${prefix}/lib/systemd/system\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/systemd-\${dest}/qelhost-relay@.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/qelhost-relay@.socket.in\"
                 \"${CMAKE_BINARY_DIR}/systemd-\${dest}/qelhost-relay@.socket\" @ONLY)
  file(INSTALL DESTINATION \"\${prefix}/lib/systemd/system\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/systemd-\${dest}/qelhost-relay@.socket\")
  file(INSTALL DESTINATION \"\${QEL_CONFDIR}\" TYPE FILE RENAME example.conf.sample
       FILES \"${PROJECT_SOURCE_DIR}/packaging/relay.conf.sample\")")
