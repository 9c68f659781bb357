#!/bin/sh
# SPDX-License-Identifier: ISC
# The OpenWrt init script, files/phyrelayd.init, run the way OpenWrt runs it
# (rc.common SCRIPT start) under stand-ins of rc.common, functions.sh and
# procd.sh, in a root of its own given as IPKG_INSTROOT. For each case of
# /etc/config/phyrelayd, the procd calls it makes, with every argument as a
# word of its own, are compared with the expected ones, and so are the files
# it leaves behind.
#   usage: init_test.sh SOURCE_DIR SHELL   (SHELL: busybox, dash or bash)
# Exit status 77: that shell is not installed.
set -u
src=$(cd "$1" && pwd)
case $2 in
  busybox) shell_cmd="busybox sh"; shell_tool=busybox ;;
  *) shell_cmd=$2; shell_tool=$2 ;;
esac
if ! command -v "$shell_tool" >/dev/null 2>&1; then
  echo "$shell_tool is not installed: skipped"
  exit 77
fi
init=$src/dist/openwrt/phyrelayd/files/phyrelayd.init
standins=$src/tests/dist/openwrt/standins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME [with-ctl] <<EOF: the lines of section 'main' (none: the file
# as the package ships it), "--", then the expected calls between the
# service's opening and its triggers, and what the root holds afterwards
# ("exists PATH", "aside PATH" for what was moved aside, "unsafe PATH" for a
# capture directory that is not the runner's own 0750 one; random names as
# XXXXXX, the root as ROOT). with-ctl installs a phyrelayctl. "@respawn"
# stands for the three lines every instance gets. $prepare, if set, runs in
# the root first.
check() {
  name=$1
  root=$work/root
  rm -rf "$root"
  mkdir -p "$root/etc/config" "$root/lib/functions" "$root/sys/class/net/lo" "$root/sys/class/net/eth1" "$root/tmp"
  # As on the router: /var is /tmp.
  ln -s tmp "$root/var"
  cp "$standins/rc.common" "$root/etc/rc.common"
  cp "$standins/functions.sh" "$root/lib/functions.sh"
  cp "$standins/procd.sh" "$root/lib/functions/procd.sh"
  mkdir -p "$root/etc/init.d"
  cp "$init" "$root/etc/init.d/phyrelayd"
  if [ "${2:-}" = with-ctl ]; then
    mkdir -p "$root/usr/bin"
    printf '#!/bin/sh\n' >"$root/usr/bin/phyrelayctl"
    chmod +x "$root/usr/bin/phyrelayctl"
  fi
  if [ -n "${prepare:-}" ]; then
    (cd "$root" && eval "$prepare") || { echo "FAIL: $name: cannot prepare"; failures=$((failures + 1)); return; }
  fi
  config='' expected='' left=''
  part=config
  while IFS= read -r line; do
    if [ "$part" = config ]; then
      if [ "$line" = -- ]; then part=expected; else config="$config$line
"; fi
      continue
    fi
    case $line in
      exists\ * | aside\ * | unsafe\ *) left="$left$line
"; continue ;;
    esac
    if [ "$line" = @respawn ]; then
      line="procd_set_param [respawn] [3600] [5] [5]
procd_set_param [stdout] [1]
procd_set_param [stderr] [1]"
    fi
    expected="$expected$line
"
  done
  if [ -n "$config" ]; then
    printf "config phyrelayd 'main'\n%s" "$config" >"$root/etc/config/phyrelayd"
  else
    cp "$src/dist/openwrt/phyrelayd/files/phyrelayd.config" "$root/etc/config/phyrelayd"
  fi
  expected="procd_open_service [phyrelayd]
${expected}procd_add_reload_trigger [phyrelayd]
procd_close_service
$left"

  log=$work/calls
  : >"$log"
  # From inside the root, so that a value run as a command would leave its
  # file there.
  # shellcheck disable=SC2086 # "busybox sh" is two words
  (cd "$root" && IPKG_INSTROOT=$root PROCD_STANDIN_LOG=$log $shell_cmd "$root/etc/rc.common" "$root/etc/init.d/phyrelayd" start) \
    >"$work/out" 2>&1
  # What else the run left: the capture directory, and the file of a value
  # that a shell has run.
  for path in var/dsl/diagnose etc/diagnose var/dsl/diagnose/kept pwned; do
    [ -e "$root/$path" ] && echo "exists $path" >>"$log"
  done
  for path in var/dsl var/dsl/diagnose; do
    [ -e "$root/$path" ] || continue
    case $(stat -c '%u:%A' "$root/$path") in
      "$(id -u)":d????w* | "$(id -u)":d???????w*) echo "unsafe $path" >>"$log" ;;
      "$(id -u)":d*) ;;
      *) echo "unsafe $path" >>"$log" ;;
    esac
  done
  for path in "$root"/var/dsl.* "$root"/var/dsl/diagnose.*; do
    [ -d "$path" ] && for moved in "$path"/*; do echo "aside ${moved#"$root"/}" >>"$log"; done
  done
  sed -i -e "s|$root|ROOT|g" -e 's/\(dsl\|diagnose\)\.[A-Za-z0-9]\{6\}/\1.XXXXXX/g' "$log"
  if [ "$(cat "$log")
" != "$expected" ]; then
    failures=$((failures + 1))
    echo "FAIL: $name (under $shell_tool)"
    printf '%s' "$expected" >"$work/expected"
    diff -u "$work/expected" "$log" | sed 's/^/  /'
    sed 's/^/  output: /' "$work/out"
  else
    echo "ok: $name"
  fi
}

check "the shipped configuration: the daemon's defaults, spelled out" <<'EOF_CASE'
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_append_param [command] [-i] [lo]
procd_append_param [command] [-T] [8899]
procd_append_param [command] [-s] [/var/tmp/dsl_event]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
exists var/dsl/diagnose
EOF_CASE

check "nothing set: no options" <<'EOF_CASE'
	# empty
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
exists var/dsl/diagnose
EOF_CASE

check "every option, in the daemon's order" <<'EOF_CASE'
	option debug_capture '1'
	option verbose 'on'
	option event_socket '/tmp/ev'
	option ethertype '88b5'
	option interface 'eth1'
	list chip_mac '02:00:00:00:00:10'
	option listener_user 'dsl'
	list chip_mac '2:0:0:0:0:11'
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_append_param [command] [-i] [eth1]
procd_append_param [command] [-T] [88b5]
procd_append_param [command] [-s] [/tmp/ev]
procd_append_param [command] [-v]
procd_append_param [command] [-D]
procd_append_param [command] [--chip-mac] [02:00:00:00:00:10]
procd_append_param [command] [--chip-mac] [2:0:0:0:0:11]
procd_append_param [command] [--listener-user] [dsl]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
exists var/dsl/diagnose
EOF_CASE

check "switches off" <<'EOF_CASE'
	option verbose '0'
	option debug_capture 'no'
	option hotplug 'off'
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
exists var/dsl/diagnose
EOF_CASE

check "disabled: no instance" <<'EOF_CASE'
	option enabled '0'
	option interface 'eth1'
--
EOF_CASE

check "an interface that does not exist: logged, no instance" <<'EOF_CASE'
	option interface 'dsl9'
--
logger [-t] [phyrelayd] [-p] [daemon.err] [interface 'dsl9' does not exist: phyrelayd not started]
EOF_CASE

check "a path is no interface, though the directory exists" <<'EOF_CASE'
	option interface '../net/lo'
--
logger [-t] [phyrelayd] [-p] [daemon.err] [interface '../net/lo' does not exist: phyrelayd not started]
EOF_CASE

check "hotplug: the events instance on the same socket" with-ctl <<'EOF_CASE'
	option event_socket '/tmp/ev'
	option hotplug '1'
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_append_param [command] [-s] [/tmp/ev]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
procd_open_instance [events]
procd_set_param [command] [/usr/bin/phyrelayctl]
procd_append_param [command] [-e] [/tmp/ev]
procd_append_param [command] [watch] [--exec] [/sbin/hotplug-call] [dsl]
@respawn
procd_close_instance
exists var/dsl/diagnose
EOF_CASE

check "hotplug on the default socket" with-ctl <<'EOF_CASE'
	option hotplug 'yes'
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
procd_open_instance [events]
procd_set_param [command] [/usr/bin/phyrelayctl]
procd_append_param [command] [watch] [--exec] [/sbin/hotplug-call] [dsl]
@respawn
procd_close_instance
exists var/dsl/diagnose
EOF_CASE

check "hotplug without phyrelayctl: logged, the daemon alone" <<'EOF_CASE'
	option hotplug '1'
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
logger [-t] [phyrelayd] [-p] [daemon.err] [hotplug is on, but /usr/bin/phyrelayctl is not installed: no dsl events]
exists var/dsl/diagnose
EOF_CASE

check "blanks and shell syntax in values: one word each, never run" with-ctl <<'EOF_CASE'
	option ethertype '8899;touch pwned'
	option event_socket '/var/tmp/a b;$(touch pwned) `touch pwned` * >pwned'
	option hotplug '1'
	list chip_mac '02:00:00:00:00:10 $(touch pwned)'
	option listener_user 'dsl;touch pwned'
--
procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_append_param [command] [-T] [8899;touch pwned]
procd_append_param [command] [-s] [/var/tmp/a b;$(touch pwned) `touch pwned` * >pwned]
procd_append_param [command] [--chip-mac] [02:00:00:00:00:10 $(touch pwned)]
procd_append_param [command] [--listener-user] [dsl;touch pwned]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance
procd_open_instance [events]
procd_set_param [command] [/usr/bin/phyrelayctl]
procd_append_param [command] [-e] [/var/tmp/a b;$(touch pwned) `touch pwned` * >pwned]
procd_append_param [command] [watch] [--exec] [/sbin/hotplug-call] [dsl]
@respawn
procd_close_instance
exists var/dsl/diagnose
EOF_CASE

check "shell syntax in a missing interface's name is logged, not run" <<'EOF_CASE'
	option interface 'eth1$(touch pwned)'
--
logger [-t] [phyrelayd] [-p] [daemon.err] [interface 'eth1$(touch pwned)' does not exist: phyrelayd not started]
EOF_CASE

# The capture directories lie in /tmp on the router: whatever is there
# before the start and is not root's own 0750 directory is moved aside,
# never followed, and made anew. Ownership needs root to set up.
if [ "$(id -u)" = 0 ]; then
  daemon_only='procd_open_instance [daemon]
procd_set_param [command] [/usr/sbin/phyrelayd]
procd_set_param [env] [PATH=/usr/sbin:/usr/bin:/sbin:/bin]
@respawn
procd_close_instance'
  while IFS='|' read -r what prepare moved; do
    expected="--"
    for m in $moved; do
      expected="$expected
logger [-t] [phyrelayd] [-p] [daemon.warn] [ROOT/$m was not root's own directory: moved aside into ROOT/$m.XXXXXX]"
    done
    expected="$expected
$daemon_only
exists var/dsl/diagnose"
    for m in $moved; do expected="$expected
aside $m.XXXXXX/${m##*/}"; done
    check "capture directory: $what" <<EOF_CASE
	# empty
$expected
EOF_CASE
  done <<'EOF_TABLE'
another user's /var/dsl|mkdir -p var/dsl/diagnose && chown -R 65534:65534 var/dsl|var/dsl
another user's /var/dsl/diagnose|mkdir -p var/dsl/diagnose && chown 65534 var/dsl/diagnose|var/dsl/diagnose
/var/dsl writable by all|mkdir -p var/dsl && chmod 1777 var/dsl|var/dsl
/var/dsl/diagnose writable by the group|mkdir -p var/dsl/diagnose && chmod 0770 var/dsl/diagnose|var/dsl/diagnose
/var/dsl a symlink to a directory of root's|ln -s ../etc var/dsl|var/dsl
/var/dsl/diagnose a symlink|mkdir -p var/dsl && ln -s ../../etc var/dsl/diagnose|var/dsl/diagnose
/var/dsl/diagnose a file|mkdir -p var/dsl && : >var/dsl/diagnose|var/dsl/diagnose
EOF_TABLE
  prepare='mkdir -p -m 0750 var/dsl/diagnose && : >var/dsl/diagnose/kept'
  check "capture directory: root's own is kept" <<EOF_CASE
	# empty
--
$daemon_only
exists var/dsl/diagnose
exists var/dsl/diagnose/kept
EOF_CASE
  prepare=''
else
  echo "capture directory cases skipped: not root"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed under $shell_tool"
  exit 1
fi
echo "all cases pass under $shell_tool"
