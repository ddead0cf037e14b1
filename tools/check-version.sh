#!/bin/sh
# "PROGRAM --version" prints "Le Morcelor VERSION" and nothing else, exits 0, and needs
# no display: the toolkit is set to X11 with no X server, which would abort the program
# had it started the toolkit. A standard output that takes nothing (/dev/full) makes
# it fail instead of losing the answer in silence.
# usage: check-version.sh PROGRAM VERSION
set -eu
[ $# -eq 2 ] || { echo "usage: $0 PROGRAM VERSION" >&2; exit 2; }
program=$1 version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" "$@"
}

status=0
run --version >"$tmp/out" 2>"$tmp/err" || status=$?
failed=0
if [ "$status" -ne 0 ]; then
    echo "$program --version exited with $status" >&2; failed=1
fi
printf 'Le Morcelor %s\n' "$version" >"$tmp/expected"
if ! cmp -s "$tmp/out" "$tmp/expected"; then
    echo "$program --version printed:" >&2; cat "$tmp/out" >&2
    echo "instead of:" >&2; cat "$tmp/expected" >&2; failed=1
fi
if [ -s "$tmp/err" ]; then
    echo "$program --version wrote on its error output:" >&2; cat "$tmp/err" >&2; failed=1
fi
if [ -w /dev/full ] && run --version >/dev/full 2>/dev/null; then
    echo "$program --version exits 0 when its answer cannot be written" >&2; failed=1
fi
[ "$failed" -eq 0 ] && echo "$program --version: Le Morcelor $version"
exit "$failed"
