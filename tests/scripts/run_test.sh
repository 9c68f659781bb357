#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# shellcheck disable=SC2016  # the namespace's script expands its own variables
# scripts/run on its ways out: the daemon ending by itself, then the chip's
# `quit`. Each time the script must give the daemon's status and leave no
# process of its own behind. Runs in a pid namespace of its own, where what
# is left can be seen.
#   run_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "scripts/run needs root: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PHYRELAY_RUN_BUILD=$build ROOT=$root WORK=$work

unshare --pid --fork --mount-proc bash -euo pipefail -c '
fail() { echo "FAIL: $*" >&2; for f in "$WORK"/out*; do echo "--- $f"; cat "$f"; done >&2; exit 1; }
# Processes of the namespace but this shell (and its subshells) and the listing itself.
leftovers() { ps -e -o args= | grep -v -e "^bash -euo pipefail -c" -e "^ps " -e "^grep " || true; }
mkfifo "$WORK/in"
exec 5<>"$WORK/in"  # the chip'\''s standard input, open until the test writes quit

"$ROOT/scripts/run" -i nosuch0 <"$WORK/in" >"$WORK/out.early" 2>&1 && status=0 || status=$?
[ "$status" = 255 ] || fail "daemon ended early: status $status, not the daemon'\''s 255"
left=$(leftovers)
[ -z "$left" ] || fail "left running after the daemon ended early: $left"

"$ROOT/scripts/run" <"$WORK/in" >"$WORK/out.quit" 2>&1 &
run=$!
for _ in $(seq 100); do grep -q "21  link up" "$WORK/out.quit" && break; sleep 0.1; done
grep -q "21  link up" "$WORK/out.quit" || fail "no link-up announced through the watch"
echo quit >&5
wait "$run" && status=0 || status=$?
[ "$status" = 0 ] || fail "quit: status $status"
grep -q "^End of phyrelayd$" "$WORK/out.quit" || fail "quit: the daemon did not end cleanly"
left=$(leftovers)
[ -z "$left" ] || fail "left running after quit: $left"
echo "ok: scripts/run ends all it started (daemon ended early, quit)"
'
