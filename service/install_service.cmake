# SPDX-License-Identifier: ISC
# Installs the systemd unit and the default environment file. Run at install
# time, so that the paths written into the unit follow the prefix given then
# (cmake --install --prefix /usr), not the one of the configure step.
# Files: SERVICE_IN (unit template), DEFAULT_FILE, METRICS_SERVICE_IN and
# METRICS_TIMER (the metrics' timer and service), WORK_DIR (scratch).

# The GNU rule: under /usr the configuration lives in /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(PHYRELAY_SYSCONFDIR "/etc")
else()
  set(PHYRELAY_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(PHYRELAY_SBINDIR "${CMAKE_INSTALL_PREFIX}/${SBINDIR}")
set(PHYRELAY_BINDIR "${CMAKE_INSTALL_PREFIX}/${BINDIR}")

configure_file("${SERVICE_IN}" "${WORK_DIR}/phyrelayd.service" @ONLY)
configure_file("${METRICS_SERVICE_IN}" "${WORK_DIR}/phyrelayd-metrics.service" @ONLY)
configure_file("${DEFAULT_FILE}" "${WORK_DIR}/phyrelayd" COPYONLY)
# file(INSTALL) honours DESTDIR and lists the files in the install manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${WORK_DIR}/phyrelayd.service" "${WORK_DIR}/phyrelayd-metrics.service" "${METRICS_TIMER}")
file(INSTALL DESTINATION "${PHYRELAY_SYSCONFDIR}/default" TYPE FILE
     FILES "${WORK_DIR}/phyrelayd")
