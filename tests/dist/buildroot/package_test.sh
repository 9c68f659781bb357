#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The Buildroot package's make file, as far as it can go without Buildroot:
# GNU make reads it through the external tree's external.mk, with the few
# variables Buildroot would give it, and runs its target hooks and init
# install on this build's `cmake --install --prefix /usr` tree, once per
# kind of image. What is left must be exactly what that image should carry.
#   package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src=$(cd "$1" && pwd) build=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v make >/dev/null || { echo "make missing: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work"

# What Buildroot's package infrastructure provides, reduced to what the
# package uses; hooks are run as Buildroot runs them.
cat >"$work/buildroot.mk" <<'EOF'
.RECIPEPREFIX = >
define sep


endef
INSTALL = install
PHYRELAYD_PKGDIR = $(BR2_EXTERNAL_PHYRELAYD_PATH)/package/phyrelayd/
cmake-package =
include $(BR2_EXTERNAL_PHYRELAYD_PATH)/external.mk

install-target:
>$(foreach hook,$(PHYRELAYD_POST_INSTALL_TARGET_HOOKS),$(call $(hook))$(sep))
>$(if $(BR2_INIT_SYSTEMD),$(PHYRELAYD_INSTALL_INIT_SYSTEMD),$(PHYRELAYD_INSTALL_INIT_SYSV))

print-%:
>@echo '$($*)'
EOF
br_make() { make -s --no-print-directory -f "$work/buildroot.mk" BR2_EXTERNAL_PHYRELAYD_PATH="$src/dist/buildroot" "$@"; }

# The sources are the tree the external tree lies in, built without tests.
site=$(br_make print-PHYRELAYD_SITE)
[ "$(cd "$site" && pwd)" = "$src" ] || fail "PHYRELAYD_SITE is $site, not $src"
[ -f "$site/$(br_make print-PHYRELAYD_LICENSE_FILES)" ] || fail "no license file in $site"
opts=" $(br_make print-PHYRELAYD_CONF_OPTS) "
for want in -DPHYRELAY_TESTS=OFF -DPHYRELAY_BENCH=OFF; do
  [[ $opts == *" $want "* ]] || fail "PHYRELAYD_CONF_OPTS without $want: $opts"
done
# libpcap only where the image has it: the bundle's capture is optional.
for libpcap in y ""; do
  pcap_opts=" $(br_make BR2_PACKAGE_LIBPCAP="$libpcap" print-PHYRELAYD_CONF_OPTS) "
  deps=" $(br_make BR2_PACKAGE_LIBPCAP="$libpcap" print-PHYRELAYD_DEPENDENCIES) "
  if [ -n "$libpcap" ]; then want=ON; else want=OFF; fi
  [[ $pcap_opts == *" -DPHYRELAY_WITH_PCAP=$want "* ]] ||
    fail "BR2_PACKAGE_LIBPCAP=$libpcap: PHYRELAYD_CONF_OPTS without -DPHYRELAY_WITH_PCAP=$want: $pcap_opts"
  has_libpcap=""
  [[ $deps == *" libpcap "* ]] && has_libpcap=y
  [ "$has_libpcap" = "$libpcap" ] || fail "BR2_PACKAGE_LIBPCAP=$libpcap: PHYRELAYD_DEPENDENCIES are '$deps'"
done

# The install tree as that configuration makes it: the dissector goes where
# the package pins it, in place of this build's directory.
DESTDIR="$work/install" cmake --install "$build" --prefix /usr >/dev/null
plugin_dir=$(sed -n 's/.* -DPHYRELAY_WIRESHARK_PLUGIN_DIR=\([^ ]*\) .*/\1/p' <<<"$opts")
[ -n "$plugin_dir" ] || fail "PHYRELAYD_CONF_OPTS does not pin the dissector's directory"
found=$(cd "$work/install" && find . -name phyrelay.lua)
mkdir -p "$work/install/usr/$plugin_dir"
mv "$work/install/$found" "$work/install/usr/$plugin_dir/"
(cd "$work/install" && rmdir -p --ignore-fail-on-non-empty "$(dirname "$found")")

# Always there; manual pages, documentation and bash completion are
# Buildroot's own business (its target-finalize step removes them).
base="etc/default/phyrelayd usr/bin/phyrelayctl usr/sbin/phyrelayd"
devtools="usr/bin/chipsim usr/bin/dsl_events usr/share/phyrelayd/scenarios/firmware-boot.scn \
usr/share/phyrelayd/scenarios/line-life.scn usr/share/phyrelayd/scenarios/link-flap.scn"
# init | devtools option | further files
images=(
  "busybox||etc/init.d/S50phyrelayd"
  "systemd||usr/lib/systemd/system/phyrelayd-metrics.service usr/lib/systemd/system/phyrelayd-metrics.timer \
usr/lib/systemd/system/phyrelayd.service"
  "busybox|y|etc/init.d/S50phyrelayd $devtools"
)
for image in "${images[@]}"; do
  IFS='|' read -r init devtools_option extra <<<"$image"
  what="$init image${devtools_option:+ with the development tools}"
  target=$work/target
  rm -rf "$target"
  cp -a "$work/install" "$target"
  systemd=""
  [ "$init" = systemd ] && systemd=y
  br_make TARGET_DIR="$target" BR2_INIT_SYSTEMD="$systemd" \
    BR2_PACKAGE_PHYRELAYD_DEVTOOLS="$devtools_option" install-target
  rm -rf "$target/usr/share/man" "$target/usr/share/doc" "$target/usr/share/bash-completion"
  # shellcheck disable=SC2086 # lists of paths, one a word
  want=$(printf '%s\n' $base $extra | LC_ALL=C sort)
  got=$(cd "$target" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "$what: $(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | tr '\n' ' ')"
  # usr/lib and usr/share are the image's, whatever else is in them.
  empty=$(cd "$target" && find . -mindepth 1 -type d -empty \! -path ./usr/lib \! -path ./usr/share)
  [ -z "$empty" ] || fail "$what: empty directories left: $empty"
  if [ "$init" = busybox ]; then
    [ -x "$target/etc/init.d/S50phyrelayd" ] || fail "$what: S50phyrelayd not executable"
    cmp -s "$target/etc/init.d/S50phyrelayd" "$src/dist/buildroot/package/phyrelayd/S50phyrelayd" ||
      fail "$what: S50phyrelayd differs from the package's"
  fi
  echo "ok: $what"
done
