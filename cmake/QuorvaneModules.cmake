# qv_module(<name> [DEPS <targets...>] [EXCLUDE <regex>]): an object library made of every .cpp
# below the current folder. Object libraries keep the modules apart: a test links only the
# modules it needs, so one module's build never waits for another it does not use.
set(QUORVANE_ALL_MODULES "" CACHE INTERNAL "")

function(qv_module name)
  cmake_parse_arguments(M "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(M_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  if(NOT sources)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "// this module has no sources yet\n")
    set(sources "${stub}")
  endif()
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  set(QUORVANE_ALL_MODULES ${QUORVANE_ALL_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# qv_test(<name> SOURCES <files...> MODULES <qv_ modules...> [LIBS <extra...>]): one GoogleTest
# program; each test in it becomes a CTest test.
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;MODULES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_MODULES} ${T_LIBS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${QUORVANE_ORT_LIBDIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    # Two properties of one value each: a list value would be cut at its first entry.
    PROPERTIES ENVIRONMENT "QUORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "QUORVANE_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()
