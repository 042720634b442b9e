# cmake --install puts the program in bin/, the README and the licence in
# share/doc/tamrinet-gateway/ and, on Linux, a systemd unit in lib/systemd/system/. The unit
# names the program by its installed path, so it is written at install time, when the prefix
# (--prefix) is known.
include(GNUInstallDirs)

set(TAMRINET_DOC_DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tamrinet-gateway)
install(TARGETS tamrinet-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${TAMRINET_DOC_DESTINATION})

if(NOT WIN32)
  set(unit_file ${PROJECT_BINARY_DIR}/packaging/tamrinet-gateway.service)
  install(CODE "
    set(TAMRINET_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(TAMRINET_DOCDIR \"${TAMRINET_DOC_DESTINATION}\")
    foreach(dir TAMRINET_BINDIR TAMRINET_DOCDIR)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
      endif()
    endforeach()
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tamrinet-gateway.service.in\"
                   \"${unit_file}\" @ONLY)
  ")
  install(FILES ${unit_file} DESTINATION lib/systemd/system)
endif()
