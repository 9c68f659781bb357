#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# What a router integrator gets: the tree `cmake --install --prefix /usr`
# makes under DESTDIR, and the Debian package dpkg-buildpackage builds from
# debian/. Both must hold exactly the files in files.txt (the package in
# Debian's way, see deb_files).
#   check.sh tree BUILD_DIR WORK_DIR
#   check.sh deb SOURCE_DIR WORK_DIR
# The package is built from a copy of the source tree's tracked files in
# WORK_DIR, so the tree itself stays clean.
set -euo pipefail
mode=$1 dir=$2 work=$3
expected=$(dirname "$0")/files.txt
fail() { echo "FAIL: $*" >&2; exit 1; }

compare() {  # compare EXPECTED LISTING
  if ! diff -u "$1" "$2"; then fail "$mode: the files differ from files.txt (- expected, + found)"; fi
}

list_files() {  # list_files ROOT: the files and links below ROOT, sorted
  (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort
}

# The unit runs the installed daemon with the options of the environment
# file, and parses without complaint.
check_unit() {  # check_unit UNIT_FILE
  # shellcheck disable=SC2016  # the unit's own variable, literally
  grep -qx 'ExecStart=/usr/sbin/phyrelayd $PHYRELAYD_OPTS' "$1" || fail "ExecStart in $1"
  grep -qx 'EnvironmentFile=-/etc/default/phyrelayd' "$1" || fail "EnvironmentFile in $1"
  grep -qx 'Type=notify' "$1" || fail "Type in $1"
  if command -v systemd-analyze >/dev/null; then
    complaints=$(systemd-analyze security --offline=yes "$1" 2>&1 >/dev/null || true)
    [ -z "$complaints" ] || fail "systemd-analyze: $complaints"
  fi
}

# files.txt as Debian 12 packages it: manual pages compressed, the unit in
# /lib/systemd/system (where debhelper looks for it), and the copyright and
# changelog every package carries.
deb_files() {
  {
    sed -e 's|^usr/share/man/.*|&.gz|' -e 's|^usr/lib/systemd/system/|lib/systemd/system/|' "$expected"
    printf '%s\n' usr/share/doc/phyrelayd/changelog.gz usr/share/doc/phyrelayd/copyright
  } | LC_ALL=C sort
}

# The files a clone holds, as they are in the working tree (build
# directories and other untracked files left out).
copy_source() {  # copy_source DEST
  mkdir -p "$1"
  if git -C "$dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$dir" ls-files -z | while IFS= read -r -d '' f; do
      if [ -e "$dir/$f" ] || [ -L "$dir/$f" ]; then printf '%s\0' "$f"; fi
    done | tar -C "$dir" --null -T - -cf - | tar -xf - -C "$1"
  else
    tar -C "$dir" --exclude=./build --exclude-vcs -cf - . | tar -xf - -C "$1"
  fi
}

# The maintainer scripts run against stand-ins for the service manager's
# helpers, which record what they are asked. What changes the service (an
# enable, a start, a stop, a purge) must be exactly what a row expects:
# never enabled nor started by an installation (the interface is set
# first), a running daemon restarted after an upgrade, stopped at removal.
check_scripts() {  # check_scripts CONTROL_DIR
  local ctl=$1 stubs=$work/stubs log=$work/stubs/log run=$work/stubs/run-systemd
  mkdir -p "$stubs" "$run" "$stubs/scripts"
  cat >"$stubs/deb-systemd-helper" <<'EOF'
#!/bin/sh
[ "$1" = --quiet ] && shift
echo "deb-systemd-helper $*" >>"$STUB_LOG"
case $1 in
  debian-installed) [ "$STUB_INSTALLED" = yes ] ;;
  was-enabled) [ "$STUB_ENABLED" = yes ] ;;
esac
EOF
  # shellcheck disable=SC2016  # the stubs expand their own arguments
  printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>"$STUB_LOG"\n' >"$stubs/deb-systemd-invoke"
  # shellcheck disable=SC2016
  printf '#!/bin/sh\necho "systemctl $*" >>"$STUB_LOG"\n' >"$stubs/systemctl"
  chmod +x "$stubs/deb-systemd-helper" "$stubs/deb-systemd-invoke" "$stubs/systemctl"
  # As if systemd ran this machine.
  for s in preinst postinst prerm postrm; do
    if [ -f "$ctl/$s" ]; then sed "s|/run/systemd/system|$run|g" "$ctl/$s" >"$stubs/scripts/$s"; fi
  done

  # script | arguments | unit known to debhelper | enabled | expected changes
  local rows='
postinst|configure|no|yes|
postinst|configure 0.0.0|yes|no|deb-systemd-invoke try-restart phyrelayd-metrics.service phyrelayd-metrics.timer phyrelayd.service
postinst|configure 0.0.0|yes|yes|deb-systemd-helper enable phyrelayd-metrics.timer;deb-systemd-helper enable phyrelayd.service;deb-systemd-invoke try-restart phyrelayd-metrics.service phyrelayd-metrics.timer phyrelayd.service
preinst|upgrade 0.0.0|yes|yes|
prerm|upgrade 0.0.2|yes|yes|
prerm|remove|yes|yes|deb-systemd-invoke stop phyrelayd-metrics.timer phyrelayd.service
postrm|remove|yes|yes|
postrm|purge|yes|yes|deb-systemd-helper purge phyrelayd-metrics.timer phyrelayd.service'
  local script args installed enabled want got
  while IFS='|' read -r script args installed enabled want; do
    [ -n "$script" ] || continue
    : >"$log"
    if [ -f "$stubs/scripts/$script" ]; then
      # shellcheck disable=SC2086  # the row's arguments are words
      PATH="$stubs:$PATH" STUB_LOG=$log STUB_INSTALLED=$installed STUB_ENABLED=$enabled \
        sh "$stubs/scripts/$script" $args || fail "$script $args: status $?"
    fi
    got=$(tr -d "'" <"$log" |
          grep -E '^deb-systemd-invoke |^deb-systemd-helper (enable|disable|mask|purge) |^systemctl ' |
          grep -v '^systemctl --system daemon-reload$' | paste -sd ';' || true)
    [ "$got" = "$want" ] || fail "$script $args (known: $installed, enabled: $enabled): expected '$want', got '$got'"
  done <<<"$rows"
}

rm -rf "$work"
mkdir -p "$work"
case $mode in
tree)
  DESTDIR="$work/root" cmake --install "$dir" --prefix /usr >/dev/null
  list_files "$work/root" >"$work/found"
  compare "$expected" "$work/found"
  check_unit "$work/root/usr/lib/systemd/system/phyrelayd.service"
  [ -x "$work/root/usr/sbin/phyrelayd" ] || fail "phyrelayd not executable"
  ;;
deb)
  for tool in dpkg-buildpackage dh lintian; do
    command -v $tool >/dev/null || { echo "$tool missing: skipped"; exit 77; }
  done
  copy_source "$work/src"
  # Source and binary packages, so that lintian sees both.
  if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc >"$work/build.log" 2>&1); then
    tail -n 40 "$work/build.log"
    fail "dpkg-buildpackage (log: $work/build.log)"
  fi
  changes=$(ls "$work"/phyrelayd_*.changes)
  deb=$(ls "$work"/phyrelayd_*.deb)
  lintian --fail-on error,warning "$changes" || fail "lintian"

  dpkg-deb -x "$deb" "$work/root"
  list_files "$work/root" >"$work/found"
  deb_files >"$work/expected"
  compare "$work/expected" "$work/found"
  check_unit "$work/root/lib/systemd/system/phyrelayd.service"
  [ -x "$work/root/usr/sbin/phyrelayd" ] || fail "phyrelayd not executable"

  dpkg-deb -e "$deb" "$work/control"
  [ "$(cat "$work/control/conffiles")" = /etc/default/phyrelayd ] || fail "conffiles: $(cat "$work/control/conffiles")"
  version=$(sed -n 's/^project(phyrelayd VERSION \([^ )]*\).*/\1/p' "$dir/CMakeLists.txt")
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
    fail "package version $(dpkg-deb -f "$deb" Version), project version $version"
  # Nothing beyond the C and C++ runtimes, and libpcap for phyrelayctl's
  # capture (through shlibs).
  depends=$(dpkg-deb -f "$deb" Depends)
  extra=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -vxE 'libc6|libstdc\+\+6|libgcc-s1|libpcap0\.8|' || true)
  [ -z "$extra" ] || fail "unexpected dependencies: $extra"
  tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -qx 'libpcap0\.8' || fail "no libpcap0.8 among: $depends"
  check_scripts "$work/control"
  ;;
*) fail "mode $mode" ;;
esac
echo "ok: $mode"
