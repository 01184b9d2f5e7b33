# How folders become targets. Sources are found by name, so a new file needs no edit here:
#
#   *_test.cpp      the area's test program, <area>_test
#   *testing.cpp    fixtures for the tests of this area and of those above it, <area>_testing
#   posix/ windows/ built for that system only
#   package.cmake   further rules of one package, such as embedded files; QV_AREA names the target

include(GoogleTest)

if(QV_PRECOMPILE)
  file(CONFIGURE OUTPUT empty.cpp CONTENT "")
  foreach(kind IN ITEMS source test)
    add_library(precompiled_${kind} OBJECT ${PROJECT_BINARY_DIR}/empty.cpp)
    target_link_libraries(precompiled_${kind} PRIVATE fmt::fmt)
    target_precompile_headers(precompiled_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled.h)
  endforeach()
  target_link_libraries(precompiled_test PRIVATE GTest::gmock)
  target_precompile_headers(precompiled_test PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endif()

# `kind` is "source" or "test".
function(qv_precompile target kind)
  if(QV_PRECOMPILE)
    target_precompile_headers(${target} REUSE_FROM precompiled_${kind})
  endif()
endfunction()

# Lists the .cpp files below `folder` that belong to the system being built for.
function(qv_sources out folder)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${folder}/*.cpp)
  if(WIN32)
    list(FILTER found EXCLUDE REGEX "(^|/)posix/")
  else()
    list(FILTER found EXCLUDE REGEX "(^|/)windows/")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets that the first line "// Links: <targets>" of a program's source names, if it has one.
function(qv_named_links out source)
  file(STRINGS ${source} links LIMIT_COUNT 1 REGEX "^// Links: ")
  string(REPLACE "// Links: " "" links "${links}")
  separate_arguments(links)
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# A static library, or just a bundle of its dependencies when there are no sources.
function(qv_library name kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;USES;WRAPS")
  if(NOT arg_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${arg_USES})
    return()
  endif()
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${arg_USES} PRIVATE ${arg_WRAPS})
  qv_precompile(${name} ${kind})
endfunction()

# Removes from the list named `files` those that hold nothing but UnixTest suites, which Wine never runs.
# An edit to one of them makes CMake look again.
function(qv_drop_unix_tests files)
  foreach(file IN LISTS ${files})
    file(STRINGS ${file} cases REGEX "^(TYPED_)?TEST(_F|_P)?\\(")
    set(portable ${cases})
    list(FILTER portable EXCLUDE REGEX "UnixTest,")
    if(cases AND NOT portable)
      list(REMOVE_ITEM ${files} ${file})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endif()
  endforeach()
  set(${files} ${${files}} PARENT_SCOPE)
endfunction()

function(qv_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_USES} test_main)
  add_dependencies(${name} test_programs)
  qv_precompile(${name} test)
  # The program lists its tests once: ctest runs the listings one after another before any test starts.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX ${name}. NO_PRETTY_VALUES
                       TEST_LIST ${name}_tests PROPERTIES TIMEOUT 180)
  # A suite whose name ends in UnixTest needs git or a Unix shell, which Wine has not: it is labelled unix, the
  # others portable. The tests in cmake/test-costs.txt get their cost, so that ctest starts them first, and a
  # time limit to match. This script runs after the listing.
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  set(costs ${PROJECT_SOURCE_DIR}/cmake/test-costs.txt)
  set(windows ${WIN32})
  file(CONFIGURE OUTPUT ${labels} @ONLY CONTENT [[
foreach(test IN LISTS @name@_tests)
  if(test MATCHES "UnixTest[./]")
    set_tests_properties(${test} PROPERTIES LABELS unix)
  else()
    set_tests_properties(${test} PROPERTIES LABELS portable)
  endif()
  # The desktop program on a cluster of its own runs once at a time on the machine (its fixture holds a lock,
  # tests/support/desktop_shell.h): ctest runs those tests one after another, so that none spends its time
  # limit waiting for the others.
  if(test MATCHES "^e2e_test[.](DesktopOwnServices|DesktopOwnWindow|MaintenanceScriptsInstalled)UnixTest[.]")
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK desktop_cluster)
  endif()
endforeach()
if(@name@_tests)
  file(STRINGS "@costs@" costs REGEX "^[0-9]+ @name@\\.")
  foreach(line IN LISTS costs)
    string(REGEX MATCH "^([0-9]+) (.+)$" line "${line}")
    set(cost ${CMAKE_MATCH_1})
    set(costed ${CMAKE_MATCH_2})
    list(FIND @name@_tests "${costed}" listed)
    if(listed GREATER -1)
      # A test that is long even alone gets three times its cost as its limit, as on a busy machine.
      math(EXPR limit "${cost} * 3")
      if(limit LESS 180)
        set(limit 180)
      endif()
      set_tests_properties(${costed} PROPERTIES COST ${cost} TIMEOUT ${limit})
    elseif(NOT "@windows@" AND NOT costed MATCHES "WindowsTest[./]")
      # Windows builds no UnixTest file and this one no WindowsTest file: those are listed elsewhere.
      message(WARNING "cmake/test-costs.txt names ${costed}, which @name@ does not list")
    endif()
  endforeach()
endif()
]])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()

# Declares the area in the folder `name`. USES lists the areas it may include, WRAPS the libraries that
# only its .cpp files see, EXPORTS those that its headers need.
function(qv_area name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;WRAPS;EXPORTS")
  qv_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  set(tests ${sources})
  set(fixtures ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER fixtures INCLUDE REGEX "testing\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "(_test|testing)\\.cpp$")
  if(WIN32)
    qv_drop_unix_tests(tests)
  endif()

  qv_library(${name} source SOURCES ${sources} USES ${arg_USES} ${arg_EXPORTS} WRAPS ${arg_WRAPS})
  list(TRANSFORM arg_USES APPEND _testing OUTPUT_VARIABLE lower_fixtures)
  qv_library(${name}_testing test SOURCES ${fixtures} USES ${name} ${lower_fixtures} test_support)
  if(tests)
    qv_test_program(${name}_test SOURCES ${tests} USES ${name}_testing)
  endif()

  set(QV_AREA ${name})
  file(GLOB_RECURSE rules CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/package.cmake)
  foreach(rule IN LISTS rules)
    include(${rule})
  endforeach()
endfunction()

# Declares the program in the folder `name`.
function(qv_program name)
  qv_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  if(sources)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARGN})
    qv_precompile(${name} source)
    add_dependencies(programs ${name})
  endif()
endfunction()
