#!/bin/sh
# Check that the Windows resource script still compiles: build the icon
# from the XPM picture, then run the MinGW resource compiler on it.
# Usage: tools/check-windres.sh [windres-program]
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
windres=${1:-${WINDRES:-x86_64-w64-mingw32-windres}}
python=${PYTHON:-python3}

if ! command -v "$windres" >/dev/null 2>&1; then
    echo "check-windres: $windres not found" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM

# windres preprocesses with the cross gcc next to it; without one, the
# host cpp does the job as the script includes no system headers.
set --
prefix=${windres%windres}
if ! command -v "${prefix}gcc" >/dev/null 2>&1 && command -v cpp >/dev/null 2>&1; then
    set -- --preprocessor=cpp --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
fi

"$python" "$here/tools/xpm2ico.py" "$here/src/images/mainicon.xpm" "$tmp/Morcelor.ico"
"$windres" "$@" -I "$tmp" "$here/src/Morcelor.rc" -O coff -o "$tmp/Morcelor.res"

# An empty or missing output would mean windres silently did nothing.
if [ ! -s "$tmp/Morcelor.res" ]; then
    echo "check-windres: no resource object produced" >&2
    exit 1
fi
echo "check-windres: src/Morcelor.rc OK"
