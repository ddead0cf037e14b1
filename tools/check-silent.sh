#!/bin/sh
# Runs a checker and fails when it fails or reports anything: desktop-file-validate
# and man --warnings print their findings but still exit 0.
#   check-silent.sh [--stderr-only | --status-only] program [args...]
# --stderr-only: standard output is the product (a rendered page), only errors count.
# --status-only: the program's exit status says it all (appstreamcli --strict).
set -u
mode=all
case "${1:-}" in
    --stderr-only|--status-only) mode=${1#--}; shift ;;
esac
[ $# -gt 0 ] || { echo "usage: $0 [--stderr-only|--status-only] program [args...]" >&2; exit 2; }

prog=$1
[ "$prog" = env ] && for a in "$@"; do
    case "$a" in env|*=*) ;; *) prog=$a; break ;; esac
done
if ! command -v "$prog" >/dev/null 2>&1; then
    echo "$prog is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
fi

out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
[ $mode = stderr-only ] || cat "$out"
cat "$err"
if [ $status -ne 0 ]; then
    echo "FAILED: $prog exited with status $status" >&2
    exit 1
fi
case $mode in
    all) [ -s "$out" ] || [ -s "$err" ] ;;
    stderr-only) [ -s "$err" ] ;;
    status-only) false ;;
esac && { echo "FAILED: $prog reported the problems above" >&2; exit 1; }
exit 0
