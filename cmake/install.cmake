# cmake --install puts the program in bin/, the README and the licence in
# share/doc/tamrinet-gateway/ and, on Linux, the systemd units in lib/systemd/system/: one for
# the gateway, and a template whose instance names the port, for hosts that run one gateway per
# VM. The units name the program by its installed path, so they are written at install time,
# when the prefix (--prefix) is known. Builds other than Debug install the program stripped
# (TAMRINET_INSTALL_STRIP=OFF keeps its symbols).
include(GNUInstallDirs)

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(strip_default OFF)
else()
  set(strip_default ON)
endif()
option(TAMRINET_INSTALL_STRIP "cmake --install strips the program" ${strip_default})
if(TAMRINET_INSTALL_STRIP)
  # Read by the install(TARGETS) code that follows, as --strip would set it.
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()

set(TAMRINET_DOC_DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tamrinet-gateway)
install(TARGETS tamrinet-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${TAMRINET_DOC_DESTINATION})

if(NOT WIN32)
  set(units tamrinet-gateway.service tamrinet-gateway@.service)
  set(unit_files "")
  set(configure_units "")
  foreach(unit ${units})
    list(APPEND unit_files ${PROJECT_BINARY_DIR}/packaging/${unit})
    string(APPEND configure_units "
      configure_file(\"${PROJECT_SOURCE_DIR}/packaging/${unit}.in\"
                     \"${PROJECT_BINARY_DIR}/packaging/${unit}\" @ONLY)")
  endforeach()
  install(CODE "
    set(TAMRINET_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(TAMRINET_DOCDIR \"${TAMRINET_DOC_DESTINATION}\")
    foreach(dir TAMRINET_BINDIR TAMRINET_DOCDIR)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
      endif()
    endforeach()
    ${configure_units}
  ")
  install(FILES ${unit_files} DESTINATION lib/systemd/system)
endif()
