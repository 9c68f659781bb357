# SPDX-License-Identifier: ISC
# Stand-in for OpenWrt's $(TOPDIR)/rules.mk: the install commands a package
# Makefile's install sections use, with OpenWrt's modes.
INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
