# Run by `cmake --install`: writes the daemon's D-Bus .service file (and the systemd user
# unit) with the program's path under the prefix of this install, which `--prefix` may
# change after configuration. Set before: MF_SOURCE_DIR, MF_STAGING_DIR, MF_BINDIR,
# MF_DATADIR, MF_SYSTEMD_UNIT.
if(IS_ABSOLUTE "${MF_BINDIR}")
  set(MOSSFEATHER_DAEMON_EXEC "${MF_BINDIR}/MossfeatherDaemon")
else()
  set(MOSSFEATHER_DAEMON_EXEC "${CMAKE_INSTALL_PREFIX}/${MF_BINDIR}/MossfeatherDaemon")
endif()
if(MOSSFEATHER_DAEMON_EXEC MATCHES "[ \t\n]")
  message(FATAL_ERROR "The daemon's path holds a blank: ${MOSSFEATHER_DAEMON_EXEC}")
endif()
if(MF_SYSTEMD_UNIT)
  set(MOSSFEATHER_SYSTEMD_SERVICE_LINE "SystemdService=mossfeather-daemon.service")
  configure_file(${MF_SOURCE_DIR}/mossfeather-daemon.service.in
    ${MF_STAGING_DIR}/mossfeather-daemon.service @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
    FILES ${MF_STAGING_DIR}/mossfeather-daemon.service)
else()
  set(MOSSFEATHER_SYSTEMD_SERVICE_LINE "")
endif()
configure_file(${MF_SOURCE_DIR}/MossfeatherDaemon.Daemon.service.in
  ${MF_STAGING_DIR}/MossfeatherDaemon.Daemon.service @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${MF_DATADIR}/dbus-1/services" TYPE FILE
  FILES ${MF_STAGING_DIR}/MossfeatherDaemon.Daemon.service)
