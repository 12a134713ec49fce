# What `cmake --install` puts in place for Windows, relative to the prefix, and its ZIP:
#   bin/      zorxa.dll, zorclient.dll and libsqlite3-0.dll, which ship together and stay
#             together (zorxa.dll loads the other two from its own folder), and xatm.exe
#   lib/      the import libraries libzorxa.dll.a and libzorclient.dll.a
#   include/  zorxa/ (the XA definitions and the library's exports), zorcli/ (the client library)
#   share/    zorxa/: sample xa_config and interfaces file; doc/zorxa/: the user guide
#   cpack --config <build>/CPackConfig.cmake -G ZIP
# gives zorxa-<version>-win64.zip with that tree under one top folder. qvsd stays on Linux.
install(TARGETS zorxa zorclient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS xatm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${zor_sqlite_dll} DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zorxa DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/client/include/zorcli
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/examples/xa_config ${PROJECT_SOURCE_DIR}/examples/app/interfaces
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zorxa)
file(GLOB zor_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${zor_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME zorxa)
set(CPACK_PACKAGE_VENDOR "zorxa")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "XA interface library for QVS servers, with client library and xatm")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME zorxa-${PROJECT_VERSION}-win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
