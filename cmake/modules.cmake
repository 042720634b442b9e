# One static library per source folder; a folder's files are picked up by glob so that adding a
# file needs no edit here. A module's unit tests live in tests/unit/<folder> and build into
# unit_<name>.

function(tamrinet_module name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  if(sources)
    add_library(tamrinet_${name} STATIC ${sources})
    target_include_directories(tamrinet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tamrinet_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(tamrinet_${name} INTERFACE)
    target_include_directories(tamrinet_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tamrinet_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(tamrinet_unit_tests name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${name} ${sources})
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} tamrinet_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(unit_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES LABELS unit)
endfunction()
