#!/bin/bash
# PID 1 inside the user-mode kernel started by uml-run.sh. Sets up a small system,
# runs the command described in $UML_RUN_DIR, records its status there, powers off.
#
# The host's root is this kernel's root (hostfs, read-write), and until this kernel's
# own proc and sysfs are mounted, /proc and /sys are the HOST's. So the power-off goes
# through a proc mounted in our private dir (if that mount failed, the write lands in
# an ordinary file), and nothing is started before the mount table is checked.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
dir=${UML_RUN_DIR:?}
unset UML_RUN_DIR mem uml_dir  # the kernel hands its unknown parameters to init
exec 3>>"$dir/init.log"
say() { echo "uml-init: $EPOCHREALTIME $*" >&3; }
stamp() { echo "$EPOCHREALTIME" >"$dir/$1"; }
stamp t_init

mount -t proc proc "$dir/proc" 2>&3 || say "cannot mount proc on $dir/proc"

poweroff() {
    sync
    [ -e "$dir/proc/sysrq-trigger" ] && echo o >"$dir/proc/sysrq-trigger"
    sleep 30
    exit 1
}

# A failure of the harness itself, not of the command.
harness_fail() {
    say "$*"
    echo "uml-run: $*" >>"$dir/err"
    echo 125 >"$dir/status"
    poweroff
}

# One mount(8) for all (the host wrote the table): each program started costs about
# 0.1 s in this kernel.
mount -a -T "$dir/fstab" 2>&3 || harness_fail "mounting the private file systems failed (see init.log)"
declare -A fs=()
while read -r _ mp type _; do fs[$mp]=$type; done <"$dir/proc/mounts"
[ "${fs[/proc]:-}" = proc ] && [ "${fs[/sys]:-}" = sysfs ] && [ "${fs[/dev]:-}" = devtmpfs ] &&
    [ "${fs[/run]:-}" = tmpfs ] || harness_fail "/proc, /sys, /dev or /run is not this kernel's own"
say mounted

# FAT, loop and overlay are modules of the user-mode kernel, not of the host's; the
# host linked their folder under $dir/lib/modules.
modprobe -d "$dir" -a fat vfat nls_cp437 nls_iso8859-1 nls_utf8 overlay 2>&3 ||
    harness_fail "loading the FAT and overlay modules failed (see init.log)"
modprobe -d "$dir" loop 2>&3 || say "no loop module"
# Device mapper, for media that turn slow, refuse writes, lose sectors or hold less than they claim.
modprobe -d "$dir" -a dm-mod dm-flakey dm-delay dm-zero dm-dust 2>&3 || say "no device-mapper modules"
# Host directories that daemons, Qt or fontconfig write to (udisksd creates
# /var/lib/udisks2, fontconfig refreshes /var/cache/fontconfig) are seen through an
# overlay whose writes stay in this kernel.
mkdir -p /run/uml-overlay/{etc,var-lib,var-cache,root}/{up,work} 2>&3 &&
    mount -a -T "$dir/fstab-overlay" 2>&3 || harness_fail "mounting the overlays failed (see init.log)"
mkdir -p /run/user && mkdir -m 0700 /run/user/0
say modules

if [ -s "$dir/udisks" ]; then
    read -r nubd <"$dir/udisks"
    udevd=""
    for f in /lib/systemd/systemd-udevd /usr/lib/systemd/systemd-udevd; do
        [ -x "$f" ] && udevd=$f && break
    done
    [ -n "$udevd" ] || harness_fail "systemd-udevd not found"
    "$udevd" --daemon 2>&3 || harness_fail "systemd-udevd did not start"
    # Block devices only: the kernel has some 600 devices (ttys mostly) and each event
    # costs; udisksd looks at block devices.
    udevadm trigger --action=add --subsystem-match=block 2>&3
    udevadm settle --timeout=60 2>&3 || say "udevadm settle timed out"
    say udev
    mkdir -p /run/dbus
    dbus-daemon --system --fork 2>&3 || harness_fail "the system dbus-daemon did not start"
    udisksd=""
    for f in /usr/libexec/udisks2/udisksd /usr/lib/udisks2/udisksd; do
        [ -x "$f" ] && udisksd=$f && break
    done
    [ -n "$udisksd" ] || harness_fail "udisksd not found"
    "$udisksd" </dev/null >>"$dir/udisksd.log" 2>&1 &
    # Ready once it answers and lists every disk given. No auto-start: the bus would
    # launch a second udisksd.
    want="" letters=abcdefghijklmnop
    for ((i = 0; i < nubd; i++)); do
        want+=" /org/freedesktop/UDisks2/block_devices/ubd${letters:i:1}"
    done
    ready=""
    for ((try = 0; try < 300; try++)); do
        if answer=$(busctl --system --auto-start=no call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
            org.freedesktop.UDisks2.Manager GetBlockDevices 'a{sv}' 0 2>/dev/null); then
            ready=yes
            for w in $want; do
                [[ " $answer " == *"\"$w\""* ]] || ready=""
            done
            [ -n "$ready" ] && break
        fi
        sleep 0.1
    done
    [ -n "$ready" ] || harness_fail "UDisks2 did not answer on the system bus within 30 s (or missed a disk)"
    say "udisks ready after $try tries"
fi

# The command's environment and working directory, as the host wrote them.
# shellcheck disable=SC1091
. "$dir/env"
read -r cwd <"$dir/cwd"
cd "$cwd" || harness_fail "cannot enter $cwd inside the kernel"
# shellcheck disable=SC1091  # defines cmd
. "$dir/cmd"
stamp t_cmd
# shellcheck disable=SC2154
"${cmd[@]}" </dev/null >>"$dir/out" 2>>"$dir/err"
status=$?
stamp t_end
say "command exited with $status"

# Stop the daemons, then flush what was written to the disks and through hostfs.
for p in $(pidof udisksd dbus-daemon systemd-udevd 2>/dev/null); do kill "$p" 2>/dev/null; done
sync
mps=()
while read -r dev mp _; do
    [[ $dev == /dev/ubd* ]] && mps=("$(printf '%b' "$mp")" "${mps[@]}")
done <"$dir/proc/mounts"
for mp in "${mps[@]}"; do umount "$mp" 2>&3 || say "cannot unmount $mp"; done
echo "$status" >"$dir/status"
poweroff
