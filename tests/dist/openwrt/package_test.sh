#!/bin/sh
# SPDX-License-Identifier: ISC
# The OpenWrt package's Makefile, read by GNU make under stand-ins of
# rules.mk, package.mk and cmake.mk, from a feed linked in the way
# "src-link" and "scripts/feeds install" link it: its version is the
# project's, it finds its source tree through the links, prepares a copy of
# it that configures with its CMake options, and its two packages install
# the files OpenWrt needs, from the paths where cmake --install puts them
# (tests/install/files.txt), with OpenWrt's modes.
#   usage: package_test.sh SOURCE_DIR PROJECT_VERSION
# Exit status 77: make or cmake is not installed.
set -u
src=$(cd "$1" && pwd -P)
version=$2
for tool in make cmake; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed: skipped"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# The feed as OpenWrt lays it: feeds/NAME -> the tree's dist/openwrt, and
# package/feeds/NAME/PACKAGE -> ../../../feeds/NAME/PACKAGE.
mkdir -p "$work/topdir/feeds" "$work/topdir/package/feeds/phyrelayd"
ln -s "$src/dist/openwrt" "$work/topdir/feeds/phyrelayd"
ln -s ../../../feeds/phyrelayd/phyrelayd "$work/topdir/package/feeds/phyrelayd/phyrelayd"
pkgdir=$work/topdir/package/feeds/phyrelayd/phyrelayd

# A tree as cmake --install leaves it, with the paths the install test
# checks.
while IFS= read -r path; do
  mkdir -p "$work/install/${path%/*}"
  printf '%s\n' "$path" >"$work/install/$path"
done <"$src/tests/install/files.txt"

owrt_make() {
  make --no-print-directory -s -C "$pkgdir" TOPDIR="$src/tests/dist/openwrt/standins" \
    PKG_BUILD_DIR="$work/build" PKG_INSTALL_DIR="$work/install" DEST="$work/dest" "$@"
}

# expect WHAT EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    fail "$1: expected '$2', got '$3'"
  fi
}

expect "version" "$version" "$(owrt_make print-PKG_VERSION)"
expect "licence" "ISC LICENSE" "$(owrt_make print-PKG_LICENSE) $(owrt_make print-PKG_LICENSE_FILES)"
expect "source tree, through the feed's links" "$src" "$(owrt_make print-PHYRELAY_SOURCE_DIR)"
expect "packages" "phyrelayd phyrelayctl" "$(owrt_make print-PACKAGES)"
# The daemon carries its C++ runtime; the tool uses the shared one, and
# libpcap for its bundle's capture.
expect "daemon's dependencies" "" "$(owrt_make print-DEPENDS.phyrelayd)"
expect "tool's dependencies" "+libstdcpp +libpcap" "$(owrt_make print-DEPENDS.phyrelayctl)"
expect "daemon's conffiles" "/etc/config/phyrelayd" "$(owrt_make conffiles-phyrelayd | sed '/^$/d')"

options=$(owrt_make print-CMAKE_OPTIONS)
for option in -DPHYRELAY_TESTS=OFF -DPHYRELAY_BENCH=OFF -DPHYRELAY_STATIC_CXX_RUNTIME=ON -DPHYRELAY_WITH_PCAP=ON; do
  case " $options " in
    *" $option "*) echo "ok: $option" ;;
    *) fail "CMAKE_OPTIONS lack $option: $options" ;;
  esac
done

# The prepared copy is enough for the build the options ask for.
if owrt_make prepare >"$work/prepare.log" 2>&1; then
  # shellcheck disable=SC2086 # one option a word
  if cmake -S "$work/build" -B "$work/build/openwrt-build" -DCMAKE_BUILD_TYPE=Release $options \
    >"$work/configure.log" 2>&1; then
    echo "ok: the prepared copy configures"
  else
    fail "the prepared copy does not configure"
    tail -n 20 "$work/configure.log"
  fi
else
  fail "prepare"
  cat "$work/prepare.log"
fi
if owrt_make prepare PHYRELAY_SOURCE_DIR="$work/nowhere" >"$work/prepare.log" 2>&1; then
  fail "prepare from a directory that is no source tree succeeded"
else
  echo "ok: prepare refuses a directory that is no source tree"
fi

# package|mode|path|the file it is a copy of (-: the install tree's)
files="phyrelayd|755|usr/sbin/phyrelayd|-
phyrelayd|755|etc/init.d/phyrelayd|$src/dist/openwrt/phyrelayd/files/phyrelayd.init
phyrelayd|600|etc/config/phyrelayd|$src/dist/openwrt/phyrelayd/files/phyrelayd.config
phyrelayctl|755|usr/bin/phyrelayctl|-
phyrelayctl|755|usr/libexec/rpcd/dsl|$src/dist/openwrt/phyrelayd/files/dsl.rpcd
phyrelayctl|644|usr/share/rpcd/acl.d/phyrelayd-dsl.json|$src/dist/openwrt/phyrelayd/files/phyrelayd-dsl.acl.json"
for package in phyrelayd phyrelayctl; do
  if ! owrt_make "install-$package" >"$work/install.log" 2>&1; then
    fail "install-$package"
    cat "$work/install.log"
  fi
  # Its files, and nothing else.
  expect "$package's files" \
    "$(printf '%s\n' "$files" | awk -F '|' -v p="$package" '$1 == p { print $3 }' | LC_ALL=C sort)" \
    "$(cd "$work/dest/$package" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
done
while IFS='|' read -r package mode path copy_of; do
  file=$work/dest/$package/$path
  [ "$copy_of" = - ] && copy_of=$work/install/$path
  if [ ! -f "$file" ]; then
    continue
  elif [ "$(stat -c %a "$file")" != "$mode" ]; then
    fail "$package: /$path has mode $(stat -c %a "$file"), not $mode"
  elif ! cmp -s "$copy_of" "$file"; then
    fail "$package: /$path is not $copy_of"
  else
    echo "ok: $package: /$path"
  fi
done <<EOF_FILES
$files
EOF_FILES

# rpcd's access rule for the ubus object dsl: read access to its method
# metrics, and nothing else.
if command -v jq >/dev/null 2>&1; then
  expect "rpcd access rule" '{"phyrelayd-dsl":{"read":{"ubus":{"dsl":["metrics"]}}}}' \
    "$(jq -c 'map_values(del(.description))' "$src/dist/openwrt/phyrelayd/files/phyrelayd-dsl.acl.json" 2>&1)"
else
  echo "jq is not installed: the rpcd access rule is not read"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the OpenWrt package's Makefile passes"
