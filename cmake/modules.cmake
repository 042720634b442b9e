# One static library per source folder; a folder's files are picked up by glob so that adding a
# file needs no edit here. Files named *_posix.cpp or *_windows.cpp build only on their platform.
# A module's unit tests live in tests/unit/<folder> and build into unit_<name>.

# A fresh build (CI, a first checkout, the sanitizer and Windows trees) spends most of its time on
# the same headers in every file, so targets build as unity batches: a few files per compiler
# run. Which files share a run shifts as files come and go, so two files of one target must never
# declare the same name at file scope (anonymous namespaces included): scripts/check_unity_names.py
# checks every unity target at once, whatever its batches, as part of the build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(TAMRINET_CTAGS NAMES ctags-universal universal-ctags ctags REQUIRED)
function(tamrinet_unity_build target batch_size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
  get_property(targets GLOBAL PROPERTY TAMRINET_UNITY_TARGETS)
  if(NOT targets)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tamrinet_check_unity_names)
  endif()
  set_property(GLOBAL APPEND PROPERTY TAMRINET_UNITY_TARGETS ${target})
endfunction()

# Deferred to the end of the configuration, when every unity target and its sources' properties
# are known: one run of the checker over all of them.
function(tamrinet_check_unity_names)
  get_property(targets GLOBAL PROPERTY TAMRINET_UNITY_TARGETS)
  set(listing "")
  set(all_sources "")
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      get_source_file_property(skipped ${source} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT skipped)
        string(APPEND listing "${target}\t${source}\n")
        list(APPEND all_sources ${source})
      endif()
    endforeach()
  endforeach()
  set(list_file ${PROJECT_BINARY_DIR}/unity_targets.txt)
  file(GENERATE OUTPUT ${list_file} CONTENT "${listing}")
  set(checker ${PROJECT_SOURCE_DIR}/scripts/check_unity_names.py)
  set(stamp ${PROJECT_BINARY_DIR}/unity_names.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${Python3_EXECUTABLE} ${checker} ${TAMRINET_CTAGS} ${list_file}
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${checker} ${list_file} ${all_sources}
                     COMMENT "Checking the file-scope names of the unity-built targets" VERBATIM)
  add_custom_target(tamrinet_unity_names ALL DEPENDS ${stamp})
endfunction()

function(tamrinet_module name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  # EXCLUDE names files of the folder that another library of the folder builds.
  foreach(left_out ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/src/${folder}/${left_out})
  endforeach()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  if(sources)
    add_library(tamrinet_${name} STATIC ${sources})
    tamrinet_unity_build(tamrinet_${name} 8)
    # GCC takes a combined file's included sources for headers and warns of every coroutine frame
    # that holds a type of their anonymous namespaces; in a unity build that says nothing.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(tamrinet_${name} PRIVATE -Wno-subobject-linkage)
    endif()
    target_include_directories(tamrinet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tamrinet_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(tamrinet_${name} INTERFACE)
    target_include_directories(tamrinet_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tamrinet_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The label that scripts/sanitize.sh selects, in the build tree of a sanitizer, for the tests that
# run against that build: asan (address), asan_more (address, with TAMRINET_SANITIZE_E2E=all),
# tsan (thread). Unit test programs get <label>_unit. Labels that do not contain "sanitize", so
# that selecting the sanitizer passes by their label (sanitize) finds only the passes.
function(tamrinet_sanitizer_label out kind)
  if(kind STREQUAL "address")
    set(${out} asan PARENT_SCOPE)
  elseif(kind STREQUAL "address_more")
    set(${out} asan_more PARENT_SCOPE)
  elseif(kind STREQUAL "thread")
    set(${out} tsan PARENT_SCOPE)
  else()
    message(FATAL_ERROR "sanitizer kind ${kind}: address, address_more or thread")
  endif()
endfunction()

# What a sanitizer's pass builds: the program, the TAP bridge and the unit test programs that run
# under it (tamrinet_unit_tests ... SANITIZE), gathered as dependencies of this target.
if(TAMRINET_SANITIZE STREQUAL "ON")
  set(tamrinet_sanitizer_kind address)  # the old spelling of address
else()
  set(tamrinet_sanitizer_kind "${TAMRINET_SANITIZE}")
endif()
if(TAMRINET_SANITIZE AND NOT TARGET sanitizer_pass)
  add_custom_target(sanitizer_pass)
  add_dependencies(sanitizer_pass tamrinet-gateway tap_bridge)
endif()

# POSIX_ONLY names test files of the folder that the Windows build leaves out; the call says why.
# SANITIZE names the sanitizer passes (address, thread) that run the whole test program once
# more, in their own build tree, as the test sanitized_unit_<name>.
function(tamrinet_unit_tests name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;POSIX_ONLY;SANITIZE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${folder}/*.cpp)
  # Like the sources: *_posix_test.cpp and *_windows_test.cpp build only on their platform.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  if(WIN32)
    foreach(left_out ${ARG_POSIX_ONLY})
      list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/tests/unit/${folder}/${left_out})
    endforeach()
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${name} ${sources})
  # Test files cost mostly the same headers each: a few of them per compiler run.
  tamrinet_unity_build(unit_${name} 6)
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  # For tests that check what a text names in the sources (a file, a line).
  target_compile_definitions(unit_${name} PRIVATE TAMRINET_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} tamrinet_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(unit_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES LABELS unit)
  if(TAMRINET_SANITIZE AND tamrinet_sanitizer_kind IN_LIST ARG_SANITIZE)
    tamrinet_sanitizer_label(label ${tamrinet_sanitizer_kind})
    add_test(NAME sanitized_unit_${name} COMMAND unit_${name} --gtest_brief=1)
    set_tests_properties(sanitized_unit_${name} PROPERTIES LABELS ${label}_unit TIMEOUT 900)
    add_dependencies(sanitizer_pass unit_${name})
  endif()
endfunction()
