#!/bin/sh
# SPDX-License-Identifier: ISC
# Checks manual pages: the formatter must take each one without a word on
# standard error (or, for mandoc, on any stream) and with status 0, and each
# must render with its NAME section. The pages are the arguments, or every
# page beside this script. Uses mandoc where it is installed, else man-db
# with groff. Exit status 0 when all pass, 1 when one fails, 77 when neither
# formatter is there.
set -u

dir=$(dirname "$0")
[ $# -gt 0 ] || set -- "$dir"/*.[1-9]

if command -v mandoc >/dev/null 2>&1; then
    tool=mandoc
elif command -v man >/dev/null 2>&1 && command -v groff >/dev/null 2>&1; then
    tool='man'
else
    echo "lint.sh: neither mandoc nor man with groff is installed" >&2
    exit 77
fi

# A locale that always exists: man complains on standard error about one
# that does not. The pages are ASCII; -E UTF-8 sets the output's encoding.
LC_ALL=C
MANPAGER='cat'
MANWIDTH=80
export LC_ALL MANPAGER MANWIDTH
unset MANOPT MANROFFOPT MANROFFSEQ 2>/dev/null || true

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT HUP INT TERM

lint() {
    case $tool in
    # mandoc writes its lint messages on standard output.
    mandoc) mandoc -T lint -W warning "$1" ;;
    man) man --warnings -E UTF-8 -l -Tutf8 -Z "$1" >/dev/null ;;
    esac
}

render() {
    case $tool in
    mandoc) mandoc -T utf8 "$1" ;;
    man) man -E UTF-8 -l "$1" ;;
    esac
}

failed=0
for page in "$@"; do
    lint "$page" >"$tmp/out" 2>"$tmp/err"
    status=$?
    if [ $status -ne 0 ] || [ -s "$tmp/out" ] || [ -s "$tmp/err" ]; then
        echo "$page: $tool reports (status $status):"
        cat "$tmp/out" "$tmp/err"
        failed=1
        continue
    fi
    render "$page" >"$tmp/out" 2>"$tmp/err"
    status=$?
    if [ $status -ne 0 ] || [ -s "$tmp/err" ] || ! grep -q '^NAME$' "$tmp/out"; then
        echo "$page: does not render (status $status):"
        cat "$tmp/err"
        failed=1
        continue
    fi
    echo "$page: ok"
done
exit $failed
