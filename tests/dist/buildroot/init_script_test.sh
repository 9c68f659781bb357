#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The Buildroot package's init script as a BusyBox system runs it: BusyBox's
# sh and start-stop-daemon (first in PATH, and /bin/sh) against the built
# daemon, in private pid, mount and network namespaces with their own /tmp,
# /var/tmp and /var/run. The daemon is laid over /usr/sbin and the
# environment file over /etc/default there; logger is a recorder.
#   init_script_test.sh S50PHYRELAYD PHYRELAYD PHYRELAYCTL
# Exit status 77: skipped (not root, or no busybox, namespaces or overlays).
set -euo pipefail

# Inside the namespaces, as their PID 1: everything the script or the daemon
# touches goes to private file systems, which vanish with the namespace.
inside() {
  local script=$1 daemon=$2 ctl=$3
  local root=/tmp/root busybox
  busybox=$(realpath "$(command -v busybox)")
  # The files under test may lie below /tmp, which is about to be covered.
  exec 3<"$script" 4<"$daemon" 5<"$ctl"
  # /var too: the script makes the capture directories there.
  mount -t tmpfs -o mode=755 tmpfs /var
  mkdir /var/tmp /var/run
  for d in /tmp /var/tmp /var/run; do mount -t tmpfs -o mode=1777 tmpfs "$d"; done
  mkdir -p "$root/bin" "$root/sbin" "$root/shbin" "$root/default"
  script=$root/S50phyrelayd ctl=$root/phyrelayctl
  cat <&3 >"$script"
  cat <&4 >"$root/sbin/phyrelayd"
  cat <&5 >"$ctl"
  chmod 755 "$script" "$root/sbin/phyrelayd" "$ctl"
  exec 3<&- 4<&- 5<&-
  mount -t overlay overlay -o "lowerdir=$root/sbin:/usr/sbin" /usr/sbin
  mount --bind "$root/default" /etc/default
  # /bin/sh is BusyBox's, as on a BusyBox root file system.
  ln -s "$busybox" "$root/shbin/sh"
  local shdir
  shdir=$(dirname "$(realpath /bin/sh)")
  mount -t overlay overlay -o "lowerdir=$root/shbin:$shdir" "$shdir"
  for applet in $("$busybox" --list); do ln -sf "$busybox" "$root/bin/$applet"; done
  rm "$root/bin/logger"
  # Each line it reads, after its arguments.
  cat >"$root/bin/logger" <<EOF
#!/bin/sh
while IFS= read -r l; do echo "logger \$*: \$l"; done >>$root/log
EOF
  chmod 755 "$root/bin/logger"
  : >"$root/log"
  "$busybox" ip link set lo up

  # The environment file for an interface. Sourcing it would run its other
  # lines; globbing would expand the event socket's pattern to the file made
  # for it here.
  : >/var/tmp/dsl_glob
  set_interface() {
    cat >/etc/default/phyrelayd <<EOF
touch $root/evaluated
OTHER="\$(touch $root/evaluated)"
PHYRELAYD_OPTS="-i $1  -T 8899 -s /var/tmp/dsl_*"
EOF
  }
  local want_args="/usr/sbin/phyrelayd|-i|lo|-T|8899|-s|/var/tmp/dsl_*|"

  local failed=0 pid="" before="" out rc
  fail() { echo "FAIL: $*" >&2; failed=1; }
  # The pids of live daemons in this namespace.
  daemons() {
    local p
    for p in /proc/[0-9]*; do
      if [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/sbin/phyrelayd ]; then echo "${p#/proc/}"; fi
    done
  }
  # A line of the daemon's that reached logger, with the tag.
  logged() { awk -v want="$1" '/^logger -t phyrelayd / && index($0, want) { found = 1 } END { exit !found }' "$root/log"; }
  run_script() { env -i PATH="$root/bin" sh "$script" "$1" 2>&1; }

  # action | interface | exit status | output | after it (stopped; started: a
  # new pid; same: the one before) | in the log by then. "stop frozen" stops
  # a daemon held with SIGSTOP, which cannot end until it is let go after
  # the step, and then takes the signal it was sent.
  local steps=(
    "stop|lo|0|Stopping phyrelayd: not running|stopped|"
    "status|lo|3|phyrelayd is not running|stopped|"
    "start|lo|0|Starting phyrelayd: OK|started|"
    "status|lo|0|phyrelayd is running (pid|same|"
    "start|lo|0|Starting phyrelayd: already running|same|"
    "restart|lo|0|Stopping phyrelayd: OK|started|End of phyrelayd"
    "stop|lo|0|Stopping phyrelayd: OK|stopped|End of phyrelayd"
    "start|lo|0|Starting phyrelayd: OK|started|"
    "stop frozen|lo|1|Stopping phyrelayd: FAIL|same|"
    "stop|lo|0|Stopping phyrelayd: |stopped|"
    "start|nosuch0|1|Starting phyrelayd: FAIL|stopped|nosuch0"
    "stop|nosuch0|0|Stopping phyrelayd: not running|stopped|"
  )
  local step action iface want_rc want_out after want_log
  for step in "${steps[@]}"; do
    IFS='|' read -r action iface want_rc want_out after want_log <<<"$step"
    local what="$action ($iface)"
    set_interface "$iface"
    : >"$root/log"
    [ "$action" = "stop frozen" ] && kill -STOP "$pid"
    rc=0
    out=$(run_script "${action% frozen}") || rc=$?
    echo "$what: $out"
    [ "$rc" = "$want_rc" ] || fail "$what: exit status $rc, not $want_rc"
    grep -qF -- "$want_out" <<<"$out" || fail "$what: no \"$want_out\" in the output"

    local live
    live=$(daemons)
    if [ "$after" = stopped ]; then
      [ -z "$live" ] || fail "$what: daemon still running: $live"
      local f
      for f in /var/run/phyrelayd.pid /var/run/phyrelayd.log /tmp/wirpost_d /tmp/phyrelay_debug_s; do
        if [ -e "$f" ]; then fail "$what: $f left behind"; fi
      done
      pid=""
    else
      before=$pid
      pid=$(cat /var/run/phyrelayd.pid 2>/dev/null || true)
      [ "$live" = "$pid" ] || fail "$what: daemons [$live], pid file [$pid]"
      if [ "$after" = same ]; then
        [ "$pid" = "$before" ] || fail "$what: pid $pid, was $before"
      elif [ "$pid" = "$before" ]; then
        fail "$what: still pid $before"
      fi
      [ -S /tmp/wirpost_d ] || fail "$what: no API socket /tmp/wirpost_d"
      if [ "$action" != "stop frozen" ]; then
        "$ctl" status >/dev/null || fail "$what: phyrelayctl status has no answer"
      fi
      local args=""
      if [ -n "$pid" ]; then args=$(tr '\0' '|' 2>/dev/null <"/proc/$pid/cmdline" || true); fi
      [ "$args" = "$want_args" ] || fail "$what: command line $args"
      # Not the script's PATH: the system's directories only.
      local path=""
      if [ -n "$pid" ]; then path=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep '^PATH=' || true); fi
      [ "$path" = "PATH=/usr/sbin:/usr/bin:/sbin:/bin" ] || fail "$what: the daemon's $path"
      # shellcheck disable=SC2086 # the pids, one a word
      if [ "$action" = "stop frozen" ] && [ -n "$live" ]; then kill -CONT $live; fi
    fi
    if [ -n "$want_log" ]; then
      # logger has the daemon's last words once the daemon has gone.
      local tries=50
      until logged "$want_log" || [ "$tries" = 0 ]; do
        sleep 0.1
        tries=$((tries - 1))
      done
      logged "$want_log" || fail "$what: \"$want_log\" did not reach logger -t phyrelayd"
    fi
    [ "$failed" = 0 ] || { echo "--- logger's record" >&2; cat "$root/log" >&2; exit 1; }
  done
  if [ -e "$root/evaluated" ]; then fail "the environment file was run, not read"; fi
  [ "$failed" = 0 ] || exit 1

  # The capture directories as start leaves them: root's own, writable by
  # root alone, whatever was there before, which is moved aside, never
  # followed. what | set-up | what was moved aside
  mkdir -p /tmp/victim
  local cases=(
    "another user's /var/dsl|mkdir -p /var/dsl/diagnose && chown -R 65534:65534 /var/dsl|/var/dsl"
    "/var/dsl/diagnose writable by all|mkdir -p /var/dsl/diagnose && chmod 0777 /var/dsl/diagnose|/var/dsl/diagnose"
    "/var/dsl a symlink|ln -s /tmp/victim /var/dsl|/var/dsl"
    "root's own, kept|mkdir -p -m 0755 /var/dsl/diagnose && : >/var/dsl/diagnose/kept|"
  )
  local setup moved d
  for step in "${cases[@]}"; do
    IFS='|' read -r what setup moved <<<"$step"
    rm -rf /var/dsl /var/dsl.*
    eval "$setup"
    set_interface lo
    : >"$root/log"
    out=$(run_script start) || fail "$what: $out"
    for d in /var/dsl /var/dsl/diagnose; do
      if [ -L "$d" ] || [ "$(stat -c %u "$d")" != 0 ]; then fail "$what: $d is not root's"; fi
      case $(stat -c %A "$d") in d????w* | d???????w* | [!d]*) fail "$what: $d is $(stat -c %A "$d")" ;; esac
    done
    if [ -e /tmp/victim/diagnose ]; then fail "$what: the symlink was followed"; fi
    if [ -n "$moved" ]; then
      compgen -G "$moved.*/${moved##*/}" >/dev/null || fail "$what: $moved not moved aside"
      logged "$moved was not root's own directory: moved aside into $moved." || fail "$what: not logged"
    elif [ ! -e /var/dsl/diagnose/kept ] || compgen -G "/var/dsl*.*" >/dev/null; then
      fail "$what: not kept as it was"
    fi
    out=$(run_script stop) || fail "$what: $out"
    [ "$failed" = 0 ] || { echo "--- logger's record" >&2; cat "$root/log" >&2; exit 1; }
    echo "ok: capture directory: $what"
  done
  [ "$failed" = 0 ] || exit 1
  echo "ok: S50phyrelayd under BusyBox"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit
fi

[ $# = 3 ] || { echo "usage: $0 S50PHYRELAYD PHYRELAYD PHYRELAYCTL" >&2; exit 2; }
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for namespaces and mounts"
command -v busybox >/dev/null || skip "busybox missing"
# The list whole: grep -q leaving early would fail a pipe under pipefail.
applets=$(busybox --list)
for applet in sh start-stop-daemon; do
  grep -qx "$applet" <<<"$applets" || skip "busybox without $applet"
done
command -v unshare >/dev/null || skip "unshare missing"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || skip "no overlay file system"
unshare --pid --fork --mount --net true 2>/dev/null || skip "cannot create namespaces"
script=$(realpath "$1") daemon=$(realpath "$2") ctl=$(realpath "$3")
exec unshare --pid --fork --mount --net --mount-proc --propagation private \
  "$(realpath "$0")" --inside "$script" "$daemon" "$ctl"
