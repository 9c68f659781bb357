#!/usr/bin/env bash
# What a router integrator gets: the tree `cmake --install --prefix /usr`
# makes under DESTDIR, and the Debian package cpack builds. Both must hold
# exactly the files in files.txt.
#   check.sh tree BUILD_DIR WORK_DIR
#   check.sh deb BUILD_DIR WORK_DIR [sanitized]
# A sanitized build's package needs the sanitizers' runtimes; its
# dependencies are not checked.
set -euo pipefail
mode=$1 build=$2 work=$3 sanitized=${4:-}
expected=$(dirname "$0")/files.txt
fail() { echo "FAIL: $*" >&2; exit 1; }

compare() {  # compare LISTING
  if ! diff -u "$expected" "$1"; then fail "$mode: the files differ from files.txt (- expected, + found)"; fi
}

# The unit runs the installed daemon with the options of the environment
# file, and parses without complaint.
check_unit() {  # check_unit UNIT_FILE
  grep -qx 'ExecStart=/usr/sbin/phyrelayd $PHYRELAYD_OPTS' "$1" || fail "ExecStart in $1"
  grep -qx 'EnvironmentFile=-/etc/default/phyrelayd' "$1" || fail "EnvironmentFile in $1"
  grep -qx 'Type=notify' "$1" || fail "Type in $1"
  if command -v systemd-analyze >/dev/null; then
    complaints=$(systemd-analyze security --offline=yes "$1" 2>&1 >/dev/null || true)
    [ -z "$complaints" ] || fail "systemd-analyze: $complaints"
  fi
}

rm -rf "$work"
mkdir -p "$work"
case $mode in
tree)
  DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
  (cd "$work/root" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort >"$work/found"
  compare "$work/found"
  check_unit "$work/root/usr/lib/systemd/system/phyrelayd.service"
  [ -x "$work/root/usr/sbin/phyrelayd" ] || fail "phyrelayd not executable"
  ;;
deb)
  command -v dpkg-deb >/dev/null || { echo "dpkg-deb missing: skipped"; exit 77; }
  (cd "$build" && cpack -G DEB -B "$work" >/dev/null)
  deb=$(ls "$work"/*.deb)
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort >"$work/found"
  compare "$work/found"
  dpkg-deb -x "$deb" "$work/root"
  check_unit "$work/root/usr/lib/systemd/system/phyrelayd.service"
  dpkg-deb -e "$deb" "$work/control"
  grep -qx '/etc/default/phyrelayd' "$work/control/conffiles" || fail "conffiles"
  # Nothing beyond the C and C++ runtimes.
  if [ -z "$sanitized" ]; then
    depends=$(dpkg-deb -f "$deb" Depends)
    extra=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -vxE 'libc6|libstdc\+\+6|libgcc-s1|' || true)
    [ -z "$extra" ] || fail "unexpected dependencies: $extra"
  fi
  ;;
*) fail "mode $mode" ;;
esac
echo "ok: $mode"
