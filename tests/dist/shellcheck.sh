#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every shell file of the tree passes shellcheck: scripts, tests, maintainer
# scripts and the routers' init scripts.
#   usage: tests/dist/shellcheck.sh SOURCE_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
if ! command -v shellcheck >/dev/null; then
  echo "shellcheck is not installed: skipped"
  exit 77
fi
files=()
while IFS= read -r -d '' f; do
  case $f in
    *.sh) files+=("$f") ;;
    *) head -n 1 "$f" | grep -qE '^#!.*[/ ](ba|busybox )?sh( |$)' && files+=("$f") ;;
  esac
done < <(find "$root" \( -path "$root/build" -o -path "$root/.git" -o -path "$root/debian/.debhelper" \
                         -o -path "$root/obj-*" \) -prune -o -type f -print0 | LC_ALL=C sort -z)
[ ${#files[@]} -gt 0 ] || { echo "no shell files found under $root" >&2; exit 1; }
printf '%s\n' "${files[@]#"$root"/}"
shellcheck "${files[@]}"
echo "ok: ${#files[@]} shell files pass shellcheck"
