# What `cmake --install` puts in place, relative to the prefix:
#   lib/      libzorxa.so.1 and libzorclient.so.1 (sonames of the ABI major) with their
#             development links, the CMake package (lib/cmake/zorxa) and the pkg-config files
#   include/  zorxa/ (the XA definitions and the library's exports), zorcli/ (the client library)
#   bin/      xatm and qvsd
#   share/    zorxa/: sample xa_config, interfaces file, qvsd configuration and service unit;
#             doc/zorxa/: the user guide
# Nothing installed names the build tree: run paths are relative ($ORIGIN) and the pkg-config
# files and the CMake package locate the prefix from where they lie.
include(CMakePackageConfigHelpers)

set(ZOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorxa)
set(ZOR_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/zorxa)
file(RELATIVE_PATH zor_bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

# libzorxa.so finds libzorclient.so beside itself, whatever directory the TM loads it from;
# xatm finds both (it dlopens libzorxa.so.1 by name) in the lib folder beside its bin.
set_target_properties(zorxa zorclient PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(xatm PROPERTIES INSTALL_RPATH "$ORIGIN/${zor_bin_to_lib}")

install(TARGETS zorxa zorclient EXPORT zorxaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS xatm qvsd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zorxa DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/client/include/zorcli
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

install(FILES ${PROJECT_SOURCE_DIR}/examples/xa_config ${PROJECT_SOURCE_DIR}/examples/app/interfaces
        ${PROJECT_SOURCE_DIR}/examples/qvsd/qvsd.conf ${PROJECT_SOURCE_DIR}/examples/qvsd/qvsd.service
        DESTINATION ${ZOR_SHARE_DIR})
file(GLOB zor_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${zor_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The CMake package: find_package(zorxa 1.0) gives zorxa::zorxa and zorxa::client.
install(EXPORT zorxaTargets NAMESPACE zorxa:: DESTINATION ${ZOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/zorxaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/zorxaConfig.cmake
                              INSTALL_DESTINATION ${ZOR_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zorxaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zorxaConfig.cmake
        ${PROJECT_BINARY_DIR}/package/zorxaConfigVersion.cmake DESTINATION ${ZOR_CMAKE_DIR})

# pkg-config: zorxa.pc (the XA library; requires zorclient.pc, the client library). Their
# prefix is computed from the file's own place, so a moved tree keeps working.
file(RELATIVE_PATH zor_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" zor_pc_to_prefix "${zor_pc_to_prefix}")
foreach(pc zorxa zorclient)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${pc}.pc.in
                 ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
