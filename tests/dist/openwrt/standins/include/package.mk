# SPDX-License-Identifier: ISC
# Stand-in for OpenWrt's package.mk. BuildPackage makes, for package NAME,
#   install-NAME   Package/NAME/install into $(DEST)/NAME
#   conffiles-NAME  Package/NAME/conffiles, as written
# and records NAME in PACKAGES and the package's DEPENDS in DEPENDS.NAME;
#   prepare        runs Build/Prepare into $(PKG_BUILD_DIR)
#   print-VAR      prints a variable.
# PKG_BUILD_DIR, PKG_INSTALL_DIR and DEST come from the command line.
PACKAGES:=

define BuildPackage
DEPENDS:=
$(Package/$(1))
PACKAGES+=$(1)
DEPENDS.$(1):=$$(DEPENDS)
install-$(1):
	$$(call Package/$(1)/install,$$(DEST)/$(1))
conffiles-$(1):
	$$(info $$(Package/$(1)/conffiles))
endef

prepare:
	$(Build/Prepare)

print-%:
	$(info $($*))
