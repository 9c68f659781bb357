#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The daemon drops into a router's root file system: it needs nothing beyond
# the C and C++ runtimes, or nothing at all when linked statically. Prints
# what it links and its stripped size.
#   check_links.sh READELF STRIP BINARY WORK_DIR
set -euo pipefail
readelf=$1 strip=$2 binary=$3 work=$4
mkdir -p "$work"
needed=$("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ -z "$needed" ] && ! "$readelf" -l "$binary" | grep -q 'INTERP'; then
  echo "$(basename "$binary") needs: nothing (static)"
else
  echo "$(basename "$binary") needs: $(echo $needed)"
fi
allowed='^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux.*\.so\.[0-9]+|ld\.so\.1)$'
extra=$(grep -vE "$allowed" <<<"$needed" || true)
if [ -n "$extra" ]; then
  echo "FAIL: beyond the C and C++ runtimes: $extra" >&2
  exit 1
fi
"$strip" -o "$work/stripped" "$binary"
echo "$(basename "$binary") stripped: $(stat -c %s "$work/stripped") bytes"
