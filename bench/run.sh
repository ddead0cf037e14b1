#!/bin/sh
# Runs the benchmarks built in $1 (default: build-bench) and prints their table.
# Needs root: the pieces go to tmpfs file systems mounted for the run and removed after.
set -eu
export PATH="$PATH:/usr/sbin:/sbin"   # mkfs.ext2, losetup

build=${1:-build-bench}
runs=${RUNS:-7}   # PARTS=copy,check,memory,large,gui,store,join,slow picks the measurements
bin=$build/bench/morcelor_bench
if [ ! -x "$bin" ]; then
    echo "$bin is missing: build with -DMORCELOR_BUILD_BENCH=ON (make bench)." >&2
    exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "The benchmarks mount tmpfs file systems: run them as root (sudo make bench)." >&2
    exit 1
fi

work=$(mktemp -d /tmp/morcelor-bench-XXXXXX)
cleanup() {
    # Whatever the program left mounted (it unmounts its own disks when it ends normally).
    # A FUSE store left behind is detached, never waited for: its server may be gone or stuck.
    findmnt -rn -o TARGET,FSTYPE | grep "^$work/" | sort -r | while read -r m type; do
        case $type in
        fuse*) umount -l -c "$m" ;;
        *) umount "$m" 2>/dev/null || umount -l "$m" ;;
        esac
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/data"
mount -t tmpfs -o size=3G morcelor-bench "$work/data"

mkdir -m 700 "$work/runtime"
export QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME= LC_ALL=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime"
"$bin" run "$work" "$runs" "${PARTS:-copy,check,memory,large,gui,store,join,slow}"
