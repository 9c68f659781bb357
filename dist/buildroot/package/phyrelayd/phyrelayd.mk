# SPDX-License-Identifier: ISC
################################################################################
#
# phyrelayd
#
################################################################################

PHYRELAYD_VERSION = 0.0.1
# The project tree this external tree belongs to: dist/buildroot/../..
PHYRELAYD_SITE = $(BR2_EXTERNAL_PHYRELAYD_PATH)/../..
PHYRELAYD_SITE_METHOD = local
PHYRELAYD_LICENSE = ISC
PHYRELAYD_LICENSE_FILES = LICENSE
# The checkout's own build trees (CMake presets, Debian package) are not
# sources, and large.
PHYRELAYD_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = \
	--exclude /build --exclude '/obj-*' --exclude /debian/.debhelper

# No tests and benchmarks for the target. The dissector's directory is
# pinned, so that the hook below finds it whatever the toolchain's
# multiarch name.
PHYRELAYD_CONF_OPTS = \
	-DPHYRELAY_TESTS=OFF \
	-DPHYRELAY_BENCH=OFF \
	-DPHYRELAY_WIRESHARK_PLUGIN_DIR=lib/wireshark/plugins

# phyrelayctl bundle --capture, where the image has libpcap.
ifeq ($(BR2_PACKAGE_LIBPCAP),y)
PHYRELAYD_DEPENDENCIES += libpcap
PHYRELAYD_CONF_OPTS += -DPHYRELAY_WITH_PCAP=ON
else
PHYRELAYD_CONF_OPTS += -DPHYRELAY_WITH_PCAP=OFF
endif

# The Wireshark dissector is for the machine a capture is read on.
define PHYRELAYD_REMOVE_WIRESHARK_PLUGIN
	rm -f $(TARGET_DIR)/usr/lib/wireshark/plugins/phyrelay.lua
	rmdir $(TARGET_DIR)/usr/lib/wireshark/plugins \
		$(TARGET_DIR)/usr/lib/wireshark 2>/dev/null || true
endef
PHYRELAYD_POST_INSTALL_TARGET_HOOKS += PHYRELAYD_REMOVE_WIRESHARK_PLUGIN

ifeq ($(BR2_PACKAGE_PHYRELAYD_DEVTOOLS),)
define PHYRELAYD_REMOVE_DEVTOOLS
	rm -f $(TARGET_DIR)/usr/bin/chipsim $(TARGET_DIR)/usr/bin/dsl_events
	rm -rf $(TARGET_DIR)/usr/share/phyrelayd
endef
PHYRELAYD_POST_INSTALL_TARGET_HOOKS += PHYRELAYD_REMOVE_DEVTOOLS
endif

# cmake --install puts the systemd units in place (the daemon's, the
# metrics timer and its service): only a systemd image keeps them
# (/etc/default/phyrelayd serves both init systems).
ifeq ($(BR2_INIT_SYSTEMD),)
define PHYRELAYD_REMOVE_SYSTEMD_UNIT
	rm -f $(addprefix $(TARGET_DIR)/usr/lib/systemd/system/,\
		phyrelayd.service phyrelayd-metrics.service phyrelayd-metrics.timer)
	rmdir $(TARGET_DIR)/usr/lib/systemd/system \
		$(TARGET_DIR)/usr/lib/systemd 2>/dev/null || true
endef
PHYRELAYD_POST_INSTALL_TARGET_HOOKS += PHYRELAYD_REMOVE_SYSTEMD_UNIT
endif

define PHYRELAYD_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(PHYRELAYD_PKGDIR)/S50phyrelayd \
		$(TARGET_DIR)/etc/init.d/S50phyrelayd
endef

$(eval $(cmake-package))
