# CPack: a .tar.gz and a .deb of exactly what cmake/Install.cmake installs.
#   cpack --config <build>/CPackConfig.cmake -G "TGZ;DEB"
# The .deb installs under /usr and names its run-time dependencies as dpkg-shlibdeps reads
# them from the installed binaries (libc, libstdc++, libsqlite3, libcrypto).
set(CPACK_PACKAGE_NAME zorxa)
set(CPACK_PACKAGE_VENDOR "zorxa")
set(CPACK_PACKAGE_CONTACT "zorxa maintainers <zorxa@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "XA interface library for QVS servers, with client library, qvsd and xatm")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
