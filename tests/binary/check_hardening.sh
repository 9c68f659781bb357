#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The daemon runs as root: its binary carries the usual hardening. Reads the
# ELF and prints what it found.
#   check_hardening.sh READELF BINARY fortified|unfortified
# "unfortified" for builds without optimisation, where _FORTIFY_SOURCE does
# nothing.
set -euo pipefail
readelf=$1 binary=$2 fortify=$3
name=$(basename "$binary")
dynamic=$("$readelf" -dW "$binary")
headers=$("$readelf" -lhW "$binary")
symbols=$("$readelf" -sW "$binary")
failed=0
fail() {
  echo "FAIL: $name: $*" >&2
  failed=1
}

static=no
if ! grep -q 'INTERP' <<<"$headers" && ! grep -q '(NEEDED)' <<<"$dynamic"; then static=yes; fi

if grep -q 'GNU_RELRO' <<<"$headers"; then relro=yes; else relro=no; fi
if grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic"; then now=yes; else now=no; fi
if grep -q 'DYN (Position-Independent Executable' <<<"$headers" ||
   grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic"; then pie=yes; else pie=no; fi
if grep -qw '__stack_chk_fail' <<<"$symbols"; then canary=yes; else canary=no; fi
chk=$(grep -oE '\b__[a-z0-9_]+_chk\b' <<<"$symbols" | grep -v '^__stack_chk' | sort -u | tr '\n' ' ' || true)
echo "$name: static=$static RELRO=$relro BIND_NOW=$now PIE=$pie stack-protector=$canary fortified: ${chk:-none}"

[ "$canary" = yes ] || fail "no stack protector (__stack_chk_fail)"
if [ "$static" = yes ]; then
  # Nothing is bound at run time, and musl, the C library of the static
  # target, has no fortified calls.
  echo "$name: linked statically: BIND_NOW, RELRO and fortified calls not checked"
else
  [ "$relro" = yes ] || fail "no RELRO segment"
  [ "$now" = yes ] || fail "no BIND_NOW: partial RELRO only"
  [ "$pie" = yes ] || fail "not a position-independent executable"
  if [ "$fortify" != fortified ]; then
    echo "$name: built without optimisation: fortified calls not checked"
  elif ! grep -qE '\(NEEDED\).*\[libc\.so\.6\]' <<<"$dynamic"; then
    echo "$name: not linked with glibc: fortified calls not checked"
  elif [ -z "$chk" ]; then
    fail "no fortified call (*_chk): built without _FORTIFY_SOURCE"
  fi
fi
exit "$failed"
