#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Copyright (c) 2026 the phyrelayd developers
#
# The Debian package's service under a real systemd: systemd boots as PID 1
# in private pid, mount, net, uts, ipc and cgroup namespaces, with overlays
# over /etc, /usr and /var (the host's files stay as they are), the package
# is installed there with dpkg, and the unit is started, crashed, stopped and
# given an interface that does not exist, with chipsim on the other end of a
# veth pair, and started over what another account left at its socket and
# lock paths; the metrics timer writes the daemon's metrics. The unit's
# exposure, as systemd-analyze rates it, is checked too.
#   systemd_test.sh DEB [--watchdog]
# --watchdog also stops the daemon with SIGSTOP and waits for the watchdog
# (the daemon announces 120 seconds itself, so this takes over two minutes).
# Exit status 77: skipped (not root, or no namespaces, systemd or dpkg here).
set -euo pipefail

MAX_EXPOSURE=3.0
CHIP_MAC=02:00:00:00:00:10
CHIP_MAC_PRINTED=2:0:0:0:0:10
FIRMWARE_SIZE=5000
DEBUG_TEXT="phyrelayd-test handshake line"
CALLS=/tmp/phyrelayd-test-calls

# Inside the new namespaces, as their PID 1 to be: lay the overlays and the
# private file systems, then become systemd.
if [ "${1:-}" = --boot ]; then
  scratch=$2
  mount --make-rprivate /
  for d in etc usr var; do
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/upper/$d,workdir=$scratch/work/$d" "/$d"
  done
  # A /dev of its own with the few nodes a service needs, so nothing systemd
  # creates there reaches the host's.
  mkdir -p "$scratch/dev"
  mount -t tmpfs -o mode=755,nosuid tmpfs "$scratch/dev"
  for n in null zero full random urandom tty; do
    touch "$scratch/dev/$n"
    mount --bind "/dev/$n" "$scratch/dev/$n"
  done
  touch "$scratch/dev/console"
  mount --bind /dev/null "$scratch/dev/console"
  mkdir -p "$scratch/dev/pts" "$scratch/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$scratch/dev/pts"
  ln -s pts/ptmx "$scratch/dev/ptmx"
  ln -s /proc/self/fd "$scratch/dev/fd"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$scratch/dev/shm"
  mount --move "$scratch/dev" /dev
  mount -t proc proc /proc
  # The kernel's settings are the host's: read-only here.
  mount --bind /proc/sys /proc/sys
  mount -o remount,bind,ro /proc/sys /proc/sys
  # Read-only /sys: udev and the like see a container and stay away.
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /run
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  exec env -i container=other PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd --system \
    --unit=phyrelayd-test.target
fi

deb=${1:-}
watchdog=no
[ "${2:-}" = --watchdog ] && watchdog=yes
if [ -z "$deb" ] || [ $# -gt 2 ] || { [ $# -eq 2 ] && [ "$watchdog" = no ]; }; then
  echo "usage: $0 DEB [--watchdog]" >&2
  exit 2
fi
deb=$(realpath "$deb")
# No package: its build was skipped (no debhelper here), so this is too.
[ -f "$deb" ] || { echo "no package at $deb: skipped"; exit 77; }
self=$(realpath "$0")

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for namespaces, mounts and dpkg"
for tool in unshare nsenter dpkg ip timeout findmnt; do
  command -v "$tool" >/dev/null || skip "$tool missing"
done
[ -x /lib/systemd/systemd ] || skip "no systemd in /lib/systemd"
# The firmware image's /lib/modules must lie under an overlay.
[ "$(readlink -f /lib)" = /usr/lib ] || skip "/lib is not merged into /usr"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || skip "no overlay file system"
# The new cgroup namespace is rooted in a cgroup of its own on the host's
# unified hierarchy (or on the unified part of a hybrid one).
cgroot=""
for c in /sys/fs/cgroup /sys/fs/cgroup/unified; do
  if [ "$(stat -fc %T "$c" 2>/dev/null)" = cgroup2fs ]; then cgroot=$c; break; fi
done
[ -n "$cgroot" ] || skip "no cgroup2 hierarchy"
unshare --pid --fork --mount --net --uts --ipc --cgroup true 2>/dev/null || skip "cannot create namespaces"

started=$(date +%s%N)
scratch=$(mktemp -d /tmp/phyrelayd-systemd.XXXXXX)
cgroup=$cgroot/phyrelayd-systemd-test.$$
init=""
unshare_pid=""

cleanup() {
  local rc=$?
  set +e
  # Every process of the namespace dies with its PID 1, and the mounts with
  # the last of them.
  if [ -n "$unshare_pid" ]; then
    [ -n "$init" ] || init=$(init_pid)
    [ -n "$init" ] && kill -KILL "$init" 2>/dev/null
    kill -KILL "$unshare_pid" 2>/dev/null
    wait "$unshare_pid" 2>/dev/null
  fi
  if [ -d "$cgroup" ]; then
    for _ in $(seq 50); do
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$cgroup" ] || break
      sleep 0.1
    done
    [ -d "$cgroup" ] && echo "warning: $cgroup left behind" >&2
  fi
  rm -rf "$scratch"
  step "done"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Progress, with the seconds since the start.
step() { printf '%6.1f s  %s\n' "$(( ($(date +%s%N) - started) / 1000000 ))e-3" "$*"; }

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$init" ]; then
    echo "--- journal of phyrelayd.service" >&2
    ns journalctl -u phyrelayd --no-pager -o short-monotonic 2>&1 | tail -40 >&2
  fi
  exit 1
}

# The namespace's PID 1, as the host sees it: the child unshare forked.
init_pid() { cat /proc/"$unshare_pid"/task/*/children 2>/dev/null | awk '{ print $1 }'; }

# A command inside the namespaces, with a plain environment.
ns() {
  nsenter -t "$init" -m -p -n -u -i --wd=/ env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds, at most that long.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$(( $(date +%s) + limit ))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "$what: not within ${limit} s"
    sleep 0.2
  done
}

prop() { ns systemctl show -p "$2" --value "$1"; }
unit_state() { echo "$(prop "$1" ActiveState)/$(prop "$1" SubState)"; }
is_state() { [ "$(unit_state "$1")" = "$2" ]; }
journal_has() { ns journalctl -u "$1" --no-pager -o cat | grep -qF -- "$2"; }
journal_count() { ns journalctl -u "$1" --no-pager -o cat | grep -cF -- "$2" || true; }
calls_have() { ns grep -qxF -- "$1" "$CALLS"; }
set_opts() { printf 'PHYRELAYD_OPTS="%s"\n' "$1" | ns tee /etc/default/phyrelayd >/dev/null; }

# ---- the root to be: what the overlays bring before the first boot
for d in etc usr var; do mkdir -p "$scratch/upper/$d" "$scratch/work/$d"; done
units=$scratch/upper/etc/systemd/system
mkdir -p "$units" "$scratch/upper/etc/systemd/system-generators" "$scratch/upper/usr/local/sbin" \
  "$scratch/upper/var/cache"
cp "$deb" "$scratch/upper/var/cache/phyrelayd-test.deb"
# Boot only as far as the journal and the sockets; no fstab, swap or init
# scripts of the host, and nothing that would touch the host's kernel
# settings, modules, clock or devices.
cat >"$units/phyrelayd-test.target" <<'EOF'
[Unit]
Description=What the phyrelayd service test needs
Requires=sysinit.target sockets.target
After=sysinit.target sockets.target
EOF
: >"$scratch/upper/etc/fstab"
# The crash below is on purpose: no core file, wherever the host's kernel
# would put it.
mkdir -p "$scratch/upper/etc/systemd/system.conf.d"
printf '[Manager]\nDefaultLimitCORE=0\n' >"$scratch/upper/etc/systemd/system.conf.d/phyrelayd-test.conf"
for g in /lib/systemd/system-generators/*; do
  ln -sf /dev/null "$scratch/upper/etc/systemd/system-generators/${g##*/}"
done
mask=(systemd-sysctl.service systemd-modules-load.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount
  proc-sys-fs-binfmt_misc.mount systemd-remount-fs.service systemd-timesyncd.service systemd-pstore.service
  systemd-udevd.service systemd-udev-trigger.service systemd-udev-settle.service systemd-hwdb-update.service
  systemd-random-seed.service systemd-firstboot.service systemd-machine-id-commit.service
  systemd-tmpfiles-setup.service systemd-tmpfiles-setup-dev.service systemd-tmpfiles-clean.timer
  systemd-journald-audit.socket systemd-ask-password-console.path systemd-ask-password-wall.path
  systemd-update-utmp.service systemd-repart.service systemd-pcrphase-sysinit.service systemd-boot-update.service
  kmod-static-nodes.service ldconfig.service dev-hugepages.mount dev-mqueue.mount sys-kernel-debug.mount
  sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount apparmor.service
  keyboard-setup.service console-setup.service lvm2-monitor.service lvm2-lvmpolld.socket dm-event.socket)
# And whatever the host's image has enabled into the targets booted here.
for w in /etc/systemd/system/{sysinit,sockets,local-fs,local-fs-pre,swap,paths,slices,cryptsetup}.target.wants/*; do
  if [ -L "$w" ] || [ -e "$w" ]; then mask+=("${w##*/}"); fi
done
for u in "${mask[@]}"; do ln -sf /dev/null "$units/$u"; done
# The platform's tools, as recorders of how the daemon calls them; and
# decoys where a PATH that begins with /usr/local would find them first.
mkdir -p "$scratch/upper/usr/sbin"
for tool in hbrg dbg_shell; do
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >> %s\n' "$tool" "$CALLS" >"$scratch/upper/usr/sbin/$tool"
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >> %s\n' "$tool" "$CALLS.local" >"$scratch/upper/usr/local/sbin/$tool"
  chmod 755 "$scratch/upper/usr/sbin/$tool" "$scratch/upper/usr/local/sbin/$tool"
done

# ---- boot
mkdir -p "$cgroup"
bash -c 'echo $$ >"$1/cgroup.procs" && exec unshare --pid --fork --mount --net --uts --ipc --cgroup \
  --propagation private "$2" --boot "$3"' boot "$cgroup" "$self" "$scratch" >"$scratch/console.log" 2>&1 &
unshare_pid=$!
for _ in $(seq 100); do
  child=$(init_pid)
  if [ -n "$child" ] && [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ]; then init=$child; break; fi
  sleep 0.1
done
[ -n "$init" ] || { cat "$scratch/console.log" >&2; echo "FAIL: systemd did not start" >&2; exit 1; }
wait_for 20 "systemd's private socket" ns test -S /run/systemd/private
state=$(ns timeout 30 systemctl is-system-running --wait || true)
case $state in
running) ;;
degraded) ns systemctl --failed --no-pager --no-legend ;;
*) cat "$scratch/console.log" >&2; fail "systemd in the namespace: $state" ;;
esac
step "systemd booted: $state"

# ---- the package, as dpkg installs it; its scripts tell systemd
step "installing the package"
# man-db's index of the manual pages is not under test, and slow to update.
ns rm -f /var/lib/man-db/auto-update
ns dpkg -i /var/cache/phyrelayd-test.deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }
[ "$(prop phyrelayd LoadState)" = loaded ] || fail "the unit is not loaded after dpkg -i"
[ "$(prop phyrelayd UnitFileState)" = disabled ] || fail "the unit should be installed, not enabled"
ns ip link add ph0 type veth peer name ph1
ns ip link set lo up
ns ip link set ph0 up
ns ip link set ph1 up

# ---- hardening, as systemd rates the installed unit
exposure=$(ns systemd-analyze security --no-pager phyrelayd | sed -n 's/.*Overall exposure level for phyrelayd.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
step "exposure: $exposure"
awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }' || fail "exposure $exposure above $MAX_EXPOSURE"

# ---- an interface that does not exist: a failed unit, its cause in the
# journal, and no restarts. /var/dsl is not there yet either, which must not
# keep the daemon from starting.
step "an interface that does not exist"
set_opts "-i nosuch0"
if ns timeout 60 systemctl start phyrelayd 2>/dev/null; then fail "start with a missing interface succeeded"; fi
wait_for 20 "unit failed for the missing interface" is_state phyrelayd failed/failed
journal_has phyrelayd "cannot open interface nosuch0" || fail "the cause is not in the journal"
[ "$(prop phyrelayd ExecMainStatus)" = 255 ] || fail "exit status $(prop phyrelayd ExecMainStatus), not 255"
# Long enough for restarts to show if the unit made any.
sleep 3
restarts=$(prop phyrelayd NRestarts)
[ "$restarts" -le 1 ] || fail "$restarts restarts for a missing interface"
is_state phyrelayd failed/failed || fail "missing interface: $(unit_state phyrelayd)"
ns systemctl reset-failed phyrelayd

# ---- the service at work: chip link, capture logs, event socket, API
step "the service at work"
ns mkdir -p /var/dsl/diagnose /lib/modules/dsp_vtx4410qa
head -c "$FIRMWARE_SIZE" /dev/urandom | ns tee /lib/modules/dsp_vtx4410qa/vm.img >/dev/null
crc=$(ns cat /lib/modules/dsp_vtx4410qa/vm.img | gzip -c | tail -c 8 | head -c 4 | od -An -tx1 |
  awk '{ print $4 $3 $2 $1 }')
ns systemd-run --quiet --unit=phyrelayd-test-events /usr/bin/dsl_events
wait_for 10 "dsl_events listening" ns test -S /var/tmp/dsl_event
# What another account leaves in /tmp before a start (at boot, a restart,
# an upgrade): a directory at the API socket's path, and the lock file made
# and held. Both are moved aside and the service starts all the same. The
# missing interface's start above left a lock of root's, which a boot's
# fresh /tmp would not have.
ns rm -f /tmp/wirpost_d.lock
ns setpriv --reuid=65534 --regid=65534 --clear-groups mkdir /tmp/wirpost_d
ns systemd-run --quiet --unit=phyrelayd-test-squatter --uid=65534 --gid=65534 /usr/bin/flock /tmp/wirpost_d.lock \
  sleep 600
squatter_holds_lock() { ns sh -c 'test -f /tmp/wirpost_d.lock && ! flock -n /tmp/wirpost_d.lock true'; }
wait_for 10 "the other account's lock" squatter_holds_lock
set_opts "-i ph0 -D"
ns timeout 30 systemctl start phyrelayd || fail "systemctl start phyrelayd"
[ "$(prop phyrelayd Type)" = notify ] || fail "Type=$(prop phyrelayd Type)"
is_state phyrelayd active/running || fail "after start: $(unit_state phyrelayd)"
main1=$(prop phyrelayd MainPID)
for moved in "/tmp/wirpost_d.lock:a regular file" "/tmp/wirpost_d:a directory"; do
  line="phyrelayd: moved ${moved%%:*} aside to ${moved%%:*}.squatted.$main1: ${moved#*:} of uid 65534"
  journal_has phyrelayd "$line" || fail "not in the journal: $line"
done
[ "$(ns stat -c %u:%F /tmp/wirpost_d.squatted."$main1")" = 65534:directory ] || fail "the directory moved aside"
[ "$(ns stat -c %u:%F /tmp/wirpost_d.lock)" = "0:regular empty file" ] || fail "no lock of root's in its place"
ns test -S /tmp/wirpost_d || fail "no API socket at /tmp/wirpost_d"
ns test -S /tmp/phyrelay_debug_s || fail "no debug-shell socket at /tmp/phyrelay_debug_s"
caps=$(ns sed -n 's/^CapEff:[[:space:]]*//p' /proc/"$main1"/status)
(( (16#$caps & 0x3000) == 0x3000 )) || fail "CAP_NET_RAW and CAP_NET_ADMIN not effective: $caps"
# /proc stays writable for the platform's /proc/veltrix entries.
proc_opts=$(ns nsenter -t "$main1" -m findmnt -no OPTIONS --mountpoint /proc)
[ "${proc_opts%%,*}" = rw ] || fail "/proc in the service: $proc_opts"
# Nothing answers yet: the daemon calls hbrg at every tick after three.
wait_for 20 "hbrg while no chip answers" calls_have "hbrg regwrite SCR 0x3677 1"

ns tee /tmp/phyrelayd-test.scn >/dev/null <<EOF
wait-link 0 20
wait 0.5
state 0 1
wait 0.5
debug 0 $DEBUG_TEXT
fwreq 0
wait-firmware 0 30
EOF
ns systemd-run --quiet --unit=phyrelayd-test-chip /usr/bin/chipsim -i ph1 -C "0=$CHIP_MAC" -f /tmp/phyrelayd-test.scn -k
wait_for 20 "link-up in the journal" journal_has phyrelayd "remotephy link-up, partner is $CHIP_MAC_PRINTED"
wait_for 10 "link-up announced on /var/tmp/dsl_event" journal_has phyrelayd-test-events "dsl_events: 21"
wait_for 10 "dbg_shell at link-up" calls_have "dbg_shell -c cat -1 /proc/kmsg"
wait_for 10 "dbg_shell at training" calls_have "dbg_shell -c lineknob -1 deb -2 10"
# The /proc/veltrix entry is the router's; here the shell reports it missing.
wait_for 10 "the link-up's write to /proc/veltrix" journal_has phyrelayd "/proc/veltrix/remote_atm_phy"
wait_for 10 "debug output in the handshaking log" \
  ns grep -qF "$DEBUG_TEXT" /var/dsl/diagnose/dsp_dbg_log_handshaking.tmp
wait_for 40 "the firmware image at the chip" journal_has phyrelayd-test-chip \
  "firmware complete: $FIRMWARE_SIZE bytes"
journal_has phyrelayd-test-chip "crc32 $crc" || fail "the chip's image differs from the one installed (crc32 $crc)"
if journal_has phyrelayd "is failed"; then fail "a capture log could not be opened"; fi
status=$(ns phyrelayctl status --json) || fail "phyrelayctl status --json"
grep -qF "\"peer\":\"$CHIP_MAC\"" <<<"$status" || fail "status: $status"
grep -qF '"interface":"ph0"' <<<"$status" || fail "status: $status"

# ---- a crash: restarted, with a new main process that links up again
step "a crash"
ns systemctl kill -s SEGV --kill-whom=main phyrelayd
restarted() { is_state phyrelayd active/running && [ "$(prop phyrelayd NRestarts)" = 1 ] &&
  [ "$(prop phyrelayd MainPID)" != "$main1" ] && [ "$(prop phyrelayd MainPID)" != 0 ]; }
wait_for 20 "restart after SIGSEGV" restarted
links_up() { [ "$(journal_count phyrelayd "remotephy link-up")" -ge "$1" ]; }
wait_for 20 "link-up after the restart" links_up 2
ns phyrelayctl status --json >/dev/null || fail "phyrelayctl status after the restart"

# ---- the metrics timer: off until started, then phyrelayd.prom for the
# node exporter's textfile collector, renewed every 15 s
step "the metrics timer"
[ "$(prop phyrelayd-metrics.timer UnitFileState)" = disabled ] || fail "the metrics timer should not be enabled"
is_state phyrelayd-metrics.timer inactive/dead || fail "metrics timer: $(unit_state phyrelayd-metrics.timer)"
prom=/var/lib/prometheus/node-exporter/phyrelayd.prom
ns mkdir -p "${prom%/*}"
ns systemctl start phyrelayd-metrics.timer || fail "systemctl start phyrelayd-metrics.timer"
prom_has() { ns grep -qxF -- "$1" "$prom"; }
wait_for 20 "chip 0's link in $prom" prom_has 'phyrelay_link_up{chip="0"} 1'
prom_has "phyrelay_up 1" || fail "phyrelay_up in $prom: $(ns cat "$prom")"
[ "$(prop phyrelayd-metrics.service Result)" = success ] || fail "metrics: Result=$(prop phyrelayd-metrics.service Result)"
written=$(ns stat -c %Y "$prom")
renewed() { [ "$(ns stat -c %Y "$prom")" != "$written" ]; }
wait_for 25 "$prom renewed" renewed
ns systemctl stop phyrelayd-metrics.timer

# ---- the watchdog: a daemon that stops answering is killed and restarted
if [ "$watchdog" = yes ]; then
  main2=$(prop phyrelayd MainPID)
  ns kill -STOP "$main2"
  step "the watchdog: SIGSTOP, then waiting for its 120 s"
  watchdog_restarted() { is_state phyrelayd active/running && [ "$(prop phyrelayd NRestarts)" = 2 ] &&
    [ "$(prop phyrelayd MainPID)" != "$main2" ] && [ "$(prop phyrelayd MainPID)" != 0 ]; }
  wait_for 200 "restart by the watchdog" watchdog_restarted
  journal_has phyrelayd "Watchdog timeout" || fail "no watchdog timeout in the journal"
fi

# ---- a clean stop
step "a clean stop"
ns timeout 30 systemctl stop phyrelayd || fail "systemctl stop phyrelayd"
[ "$(prop phyrelayd Result)" = success ] || fail "stop: Result=$(prop phyrelayd Result)"
if ns test -e /tmp/wirpost_d; then fail "/tmp/wirpost_d left behind"; fi
if ns test -e /tmp/phyrelay_debug_s; then fail "/tmp/phyrelay_debug_s left behind"; fi
journal_has phyrelayd "End of phyrelayd" || fail "no clean end in the journal"
if ns test -e "$CALLS.local"; then fail "a platform tool was run from /usr/local/sbin: $(ns cat "$CALLS.local")"; fi

step "ok: phyrelayd under systemd (exposure $exposure)"
