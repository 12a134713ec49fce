# zor_component(<target> [DEPS <targets>...]): a static library made of the *.cpp files of the
# calling folder, with the strict warnings. Folders are one subsystem each; a file added to the
# folder joins its library at the next configure.
function(zor_component target)
  cmake_parse_arguments(C "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC ${C_DEPS} Threads::Threads)
  zor_strict(${target})
endfunction()

# Adds every immediate subfolder of `dir` that holds a CMakeLists.txt.
function(zor_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
