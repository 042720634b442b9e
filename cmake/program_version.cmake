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
#       [-DTAMRINET_VERSION_TEXT=<file>]       and the version alone on a line, for the packages
#       [-DTAMRINET_VERSION_RC=<file.rc>]      and the Windows program's version resource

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

# Writes text to file unless it already holds it, so that nothing that depends on it rebuilds.
function(tamrinet_write_if_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()

# The Windows version resource: the numeric file and product versions are major, minor, patch and
# the count of commits past the release tag; the texts hold the whole version.
function(tamrinet_version_resource source_dir version out)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" ignored "${version}")
  set(numbers "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3}")
  set(past 0)
  if(version MATCHES "\\+([0-9]+)\\.g")
    set(past "${CMAKE_MATCH_1}")
  endif()
  file(STRINGS "${source_dir}/LICENSE" copyright REGEX "^Copyright ")
  list(GET copyright 0 copyright)
  string(REPLACE "\"" "\"\"" copyright "${copyright}")
  set(text "// Written by cmake/program_version.cmake at build time; do not edit.\n")
  string(APPEND text "#include <winver.h>\n\n"
    "VS_VERSION_INFO VERSIONINFO\n"
    "FILEVERSION ${numbers},${past}\n"
    "PRODUCTVERSION ${numbers},${past}\n"
    "FILEFLAGSMASK VS_FFI_FILEFLAGSMASK\n"
    "FILEFLAGS 0\n"
    "FILEOS VOS_NT_WINDOWS32\n"
    "FILETYPE VFT_APP\n"
    "FILESUBTYPE VFT2_UNKNOWN\n"
    "BEGIN\n"
    "  BLOCK \"StringFileInfo\"\n"
    "  BEGIN\n"
    "    BLOCK \"040904B0\"\n"
    "    BEGIN\n"
    "      VALUE \"CompanyName\", \"tamrinet\"\n"
    "      VALUE \"FileDescription\", \"tamrinet gateway: the network of a virtual machine in a web browser\"\n"
    "      VALUE \"FileVersion\", \"${version}\"\n"
    "      VALUE \"InternalName\", \"tamrinet-gateway\"\n"
    "      VALUE \"LegalCopyright\", \"${copyright}\"\n"
    "      VALUE \"OriginalFilename\", \"tamrinet-gateway.exe\"\n"
    "      VALUE \"ProductName\", \"tamrinet gateway\"\n"
    "      VALUE \"ProductVersion\", \"${version}\"\n"
    "    END\n"
    "  END\n"
    "  BLOCK \"VarFileInfo\"\n"
    "  BEGIN\n"
    "    VALUE \"Translation\", 0x409, 1200\n"
    "  END\n"
    "END\n")
  set(${out} "${text}" PARENT_SCOPE)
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
    tamrinet_write_if_changed("${TAMRINET_VERSION_SOURCE}" "${text}")
    if(TAMRINET_VERSION_TEXT)
      tamrinet_write_if_changed("${TAMRINET_VERSION_TEXT}" "${version}\n")
    endif()
    if(TAMRINET_VERSION_RC)
      tamrinet_version_resource("${TAMRINET_SOURCE_DIR}" "${version}" rc)
      tamrinet_write_if_changed("${TAMRINET_VERSION_RC}" "${rc}")
    endif()
  else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
  endif()
endif()
