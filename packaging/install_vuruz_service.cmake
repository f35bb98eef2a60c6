# Installs the vuruz unit and its config for the prefix given at install time (cmake --install
# --prefix, or CPack's /usr), so the unit always starts the program it was installed with.
# A /usr install keeps the config in /etc, as Debian does; any other prefix in <prefix>/etc.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(config_dir /etc/vuruz)
else()
  set(config_dir "${prefix}/etc/vuruz")
endif()
set(VURUZ_PROGRAM "${prefix}/bin/vuruz")
set(VURUZ_CONFIG_FILE "${config_dir}/vuruz.conf")
configure_file("${VURUZ_PACKAGING_SOURCE}/vuruz.service.in"
               "${VURUZ_PACKAGING_OUT}/vuruz.service" @ONLY)
file(INSTALL "${VURUZ_PACKAGING_OUT}/vuruz.service"
     DESTINATION "${prefix}/lib/systemd/system")
file(INSTALL "${VURUZ_PACKAGING_SOURCE}/vuruz.conf" DESTINATION "${config_dir}")
file(INSTALL "${VURUZ_PACKAGING_SOURCE}/vuruz.conf"
     DESTINATION "${prefix}/share/doc/vuruz/examples")
