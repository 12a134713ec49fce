# Cross build for 64-bit Windows with the mingw-w64 POSIX-threads toolchain; programs run under
# wine64 wherever CMake or CTest runs them (test discovery, ctest, the tests' own launches).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${ZOR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler's own runtime goes into every module, so that zorxa.dll needs nothing beside it
# but the client library's DLL and SQLite's.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
# Wine runs with a prefix of the build's own (ZOR_WINEPREFIX), quiet, with no display (message
# boxes fall back to the standard error stream) and without the add-ons it would offer to fetch,
# through wine_run.sh, which tries again a start that Wine itself failed.
find_program(ZOR_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZOR_WINE)
  if(NOT ZOR_WINEPREFIX)
    set(ZOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${ZOR_WINEPREFIX} WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= sh ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh
      ${ZOR_WINE})
endif()
