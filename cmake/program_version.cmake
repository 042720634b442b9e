# The program's version. A build at a release tag (v<project version>) is the project's VERSION
# as it stands; between releases the version says how far past the last tag and at which commit
# the checkout is, as git describes it: "1.0.0+12.g3f2a1bc", with ".dirty" for uncommitted
# changes ("1.0.0+g3f2a1bc" before any tag). Without git it is the project's VERSION.
#
#   include(cmake/program_version.cmake)       defines tamrinet_describe_version()
#   cmake -DTAMRINET_SOURCE_DIR=<checkout> -P cmake/program_version.cmake
#                                              prints the version (scripts/version.sh)
#   ... -DTAMRINET_VERSION_SOURCE=<file.cpp>   writes the C++ source of programVersion(), touching
#                                              the file only when the version changed

# The VERSION of the project() call in the checkout's CMakeLists.txt: one place holds it.
function(tamrinet_project_version source_dir out)
  file(STRINGS "${source_dir}/CMakeLists.txt" line REGEX "^project\\(tamrinet VERSION ")
  string(REGEX MATCH "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)" ignored "${line}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(tamrinet_describe_version source_dir base out)
  set(version "${base}")
  find_program(TAMRINET_GIT git)
  if(TAMRINET_GIT AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND "${TAMRINET_GIT}" -C "${source_dir}" describe --tags --long --dirty
                            --always --match "v[0-9]*"
                    OUTPUT_VARIABLE described RESULT_VARIABLE failed ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND described)
      set(dirty "")
      if(described MATCHES "-dirty$")
        set(dirty "dirty")
        string(REGEX REPLACE "-dirty$" "" described "${described}")
      endif()
      set(build "")
      if(described MATCHES "^v[0-9.]+-([0-9]+)-(g[0-9a-f]+)$")
        if(NOT CMAKE_MATCH_1 STREQUAL "0")
          set(build "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
        endif()
      elseif(described MATCHES "^[0-9a-f]+$")
        set(build "g${described}")
      endif()
      if(dirty)
        if(build)
          set(build "${build}.${dirty}")
        else()
          set(build "${dirty}")
        endif()
      endif()
      if(build)
        set(version "${base}+${build}")
      endif()
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND TAMRINET_SOURCE_DIR)
  tamrinet_project_version("${TAMRINET_SOURCE_DIR}" base)
  tamrinet_describe_version("${TAMRINET_SOURCE_DIR}" "${base}" version)
  if(TAMRINET_VERSION_SOURCE)
    set(text "// Written by cmake/program_version.cmake at build time; do not edit.\n")
    string(APPEND text "#include \"common/program_version.hpp\"\n\n")
    string(APPEND text "namespace tamrinet::common {\n\n")
    string(APPEND text "std::string_view programVersion() { return \"${version}\"; }\n\n")
    string(APPEND text "}  // namespace tamrinet::common\n")
    set(old "")
    if(EXISTS "${TAMRINET_VERSION_SOURCE}")
      file(READ "${TAMRINET_VERSION_SOURCE}" old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${TAMRINET_VERSION_SOURCE}" "${text}")
    endif()
  else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
  endif()
endif()
