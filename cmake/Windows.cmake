# What the Windows build adds to every target (docs/windows.md): the POSIX seam of
# platform/os/win32 ahead of every file and on every link, Winsock, the DLL names without the
# "lib" prefix, and every program and DLL in one folder, where the loader finds them.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(zor_win32 ${PROJECT_SOURCE_DIR}/platform/os/win32)
add_library(zor_posix STATIC ${zor_win32}/posix.cpp)
target_include_directories(zor_posix PRIVATE ${PROJECT_SOURCE_DIR})
zor_strict(zor_posix)
add_compile_options("SHELL:-include ${zor_win32}/posix.h")
# The compiler runtime's printf family, with the C99 conversions (the C++ library asks for it
# already; C files get the same).
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
include_directories(BEFORE SYSTEM ${zor_win32}/posix)
link_libraries(zor_posix ws2_32)

# SQLite is a DLL of its own, so that the client DLL and a program that also links the engine
# share one copy of it; it goes beside the programs.
get_filename_component(zor_sqlite_prefix ${SQLite3_LIBRARY} DIRECTORY)
file(GLOB zor_sqlite_dll ${zor_sqlite_prefix}/../bin/*sqlite3*.dll)
file(COPY ${zor_sqlite_dll} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# zor_delay_load(<dll> <dependency>): <dll> loads the DLL of <dependency> at its first call
# into it, from the folder <dll> was loaded from, rather than along with itself from the
# loader's search path (platform/os/win32/delay_load.cpp). The delay-load import library is
# made from the dependency's export list; the dependency must export functions only.
find_program(ZOR_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool dlltool REQUIRED)
function(zor_delay_load dll dependency)
  set(def ${PROJECT_BINARY_DIR}/delay/${dependency}.def)
  set(lib ${PROJECT_BINARY_DIR}/delay/lib${dependency}.delay.a)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/delay)
  target_link_options(${dependency} PRIVATE -Wl,--output-def,${def})
  # Run in its folder: dlltool names its symbols after the output as given, and no build
  # path belongs in the DLL.
  add_custom_command(OUTPUT ${lib}
                     COMMAND ${ZOR_DLLTOOL} --input-def ${dependency}.def
                             --dllname $<TARGET_FILE_NAME:${dependency}>
                             --output-delaylib lib${dependency}.delay.a
                     WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/delay DEPENDS ${dependency} VERBATIM)
  add_custom_target(${dependency}_delay_lib DEPENDS ${lib})
  add_dependencies(${dll} ${dependency}_delay_lib)
  target_sources(${dll} PRIVATE ${zor_win32}/delay_load.cpp)
  # Ahead of the dependency's own import library, which then has nothing left to resolve.
  target_link_libraries(${dll} PRIVATE ${lib})
endfunction()
