# A Debian package of the module and its runtime, built with CPack:
#   cpack -G DEB            (in the build folder)
# It holds what `cmake --install` puts under /usr: both libraries, the
# host header and the headers it includes, the pkg-config file, the CMake
# package, the sample host, and the relay's systemd unit template with
# its sample configuration (/etc/qelhost/relay, a conffile) and its
# documentation.  Configure with -DCMAKE_INSTALL_PREFIX=/usr to have the
# libraries in the multiarch folder; otherwise they go to /usr/lib, which
# the loader searches too.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelsock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qelsock developers")
set(CPACK_PACKAGE_CONTACT "qelsock developers <qelsock@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Native TCP/IP transport module of the DRDA layer")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "libqelsock.so, the Native TCP/IP transport that a DRDA requester or server\n"
       "loads to open and accept TCP/IPv4 connections and move segments over them,\n"
       "with its portability runtime libqelrt.so, the host header qelsock.h,\n"
       "pkg-config and CMake files, and the sample host qelhost with the systemd\n"
       "unit template qelhost-relay@ that runs its DRDA relay as a service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The runtime ships in the same package: its dependency needs no lookup.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The sample configuration is a conffile (an upgrade keeps an edited
# copy).  The maintainer scripts take the place of CPack's own, so they
# run ldconfig as those did; they also have systemd take in the unit
# template, and stop running instances when the package is removed.  The
# unit's reload runs /bin/kill, which procps has.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS procps)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
# Packages are made in a folder of their own, away from the build's files.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
