# Warning flags, defined once. Product code is held to the strict set; tests get a relaxed one.
set(ZOR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wswitch -Wimplicit-fallthrough
    -Wnon-virtual-dtor -Wcast-align -Wmissing-declarations)
set(ZOR_TEST_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# GCC 12 at -O3 reports std::string concatenations of the standard library itself as
# overlapping copies (-Wrestrict, a known false positive of that release); it would stop a
# Release build with -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZOR_WARNINGS -Wno-restrict)
  list(APPEND ZOR_TEST_WARNINGS -Wno-restrict)
endif()
if(ZOR_WERROR)
  list(APPEND ZOR_WARNINGS -Werror)
  list(APPEND ZOR_TEST_WARNINGS -Werror)
endif()

function(zor_strict target)
  target_compile_options(${target} PRIVATE ${ZOR_WARNINGS})
endfunction()

function(zor_test_target target)
  target_compile_options(${target} PRIVATE ${ZOR_TEST_WARNINGS})
endfunction()

# zor_gtest(name sources... [THREADED] LIBS libs...): one GoogleTest executable registered
# with CTest. THREADED: its cases run several threads; they carry the label "threaded" and
# the target threaded_tests builds them all (the ThreadSanitizer pass of scripts/test.sh).
function(zor_gtest name)
  cmake_parse_arguments(T "THREADED" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  zor_test_target(${name})
  set(labels "")
  if(T_THREADED)
    set(labels threaded)
    if(NOT TARGET threaded_tests)
      add_custom_target(threaded_tests)
    endif()
    add_dependencies(threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${labels}")
endfunction()
