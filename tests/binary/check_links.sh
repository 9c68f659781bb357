#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The daemon drops into a router's root file system: it needs nothing beyond
# the C and C++ runtimes, or nothing at all when linked statically, and
# carries no C++ exception runtime of its own. Prints what it links and its
# stripped size.
#   check_links.sh READELF STRIP BINARY WORK_DIR
set -euo pipefail
readelf=$1 strip=$2 binary=$3 work=$4
mkdir -p "$work"
needed=$("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
headers=$("$readelf" -l "$binary")
if [ -z "$needed" ] && ! grep -q 'INTERP' <<<"$headers"; then
  echo "$(basename "$binary") needs: nothing (static)"
else
  echo "$(basename "$binary") needs: ${needed//$'\n'/ }"
fi
allowed='^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux.*\.so\.[0-9]+|ld\.so\.1)$'
extra=$(grep -vE "$allowed" <<<"$needed" || true)
if [ -n "$extra" ]; then
  echo "FAIL: beyond the C and C++ runtimes: $extra" >&2
  exit 1
fi
# With the C++ runtime linked into a daemon that uses the shared C library,
# the little of it the daemon uses comes without the exception runtime (and
# its demangler), which the daemon is built without: some library call that
# can throw brought it back. (A wholly static binary carries its C++ runtime
# as its toolchain builds it.)
symbols=$("$readelf" -s "$binary")
if [ -n "$needed" ] && ! grep -q '^libstdc++' <<<"$needed" && grep -qw __gxx_personality_v0 <<<"$symbols"; then
  echo "FAIL: the C++ exception runtime is linked in" >&2
  exit 1
fi
"$strip" -o "$work/stripped" "$binary"
echo "$(basename "$binary") stripped: $(stat -c %s "$work/stripped") bytes"
