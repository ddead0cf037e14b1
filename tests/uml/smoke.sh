#!/bin/bash
# Self-check of uml-run.sh: inside the user-mode kernel a 1.44 MB FAT12 image mounts
# through the real vfat driver, has the expected free space and refuses a name with
# '?'; with --udisks the real UDisks2 lists the disk and mounts it under /media/.
# The host then checks that the writes reached the image file.
# Exit status: 0 pass, 1 fail, 77 skip (no user-mode kernel here).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

inside() {
    local udisks=$1 dir=$2 dev=/dev/ubda
    [ -b "$dev" ] || fail "no $dev inside the kernel"
    local mnt=$dir/mnt
    mkdir -p "$mnt"
    mount -t vfat "$dev" "$mnt" || fail "vfat mount of $dev failed"
    grep -q "^$dev $mnt vfat " /proc/mounts || fail "$dev is not mounted as vfat on $mnt"
    local free
    free=$(stat -f -c '%a*%S' "$mnt") && free=$((free))
    [ "$free" -eq 1457664 ] || fail "free space on an empty 1.44 MB FAT12 is $free, expected 1457664"
    local msg
    if msg=$( (: >"$mnt/what?.txt") 2>&1); then
        fail "vfat accepted the name 'what?.txt'"
    fi
    [[ $msg == *"Invalid argument"* ]] || fail "creating 'what?.txt' failed otherwise than with EINVAL: $msg"
    # A valid name must work, or the refusal above proves nothing.
    echo vfat >"$mnt/plain.txt" || fail "cannot create plain.txt"
    umount "$mnt" || fail "cannot unmount $mnt"
    echo "ok: vfat mount, free space 1457664, '?' refused"

    [ "$udisks" = 1 ] || return 0
    local obj=/org/freedesktop/UDisks2/block_devices/ubda answer
    answer=$(busctl --system call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
        org.freedesktop.UDisks2.Manager GetBlockDevices 'a{sv}' 0) || fail "GetBlockDevices failed"
    [[ $answer == *"\"$obj\""* ]] || fail "GetBlockDevices does not list $obj: $answer"
    answer=$(busctl --system call org.freedesktop.UDisks2 "$obj" \
        org.freedesktop.UDisks2.Filesystem Mount 'a{sv}' 0) || fail "Filesystem.Mount failed"
    # busctl prints: s "/media/root/LABEL"
    local path=${answer#s \"}
    path=${path%\"}
    [[ $path == /media/* ]] || fail "Filesystem.Mount answered '$answer', not a place under /media/"
    grep -q "^$dev $path vfat " /proc/mounts || fail "$dev is not mounted as vfat on $path"
    echo udisks >"$path/udisks.txt" || fail "cannot write on $path"
    busctl --system call org.freedesktop.UDisks2 "$obj" \
        org.freedesktop.UDisks2.Filesystem Unmount 'a{sv}' 0 || fail "Filesystem.Unmount failed"
    ! grep -q "^$dev " /proc/mounts || fail "$dev still mounted after Unmount"
    echo "ok: UDisks2 lists $obj and mounted it on $path"
}

if [ "${1:-}" = --inside ]; then
    inside "$2" "$3"
    exit 0
fi

udisks=0
[ "${1:-}" = --udisks ] && udisks=1
command -v mkfs.fat >/dev/null || { echo "SKIP: no mkfs.fat (install dosfstools)" >&2; exit 77; }
base=${UML_RUN_TMPDIR:-/var/tmp}
dir=$(mktemp -d "$base/uml-smoke.XXXXXX") || fail "cannot create a temp dir in $base"
trap 'rm -rf "$dir"' EXIT
img=$dir/floppy.img
mkfs.fat -C -F 12 -n SMOKE "$img" 1440 >/dev/null || fail "mkfs.fat failed"

opts=(--ubd "$img")
[ $udisks = 1 ] && opts+=(--udisks)
bash "$here/uml-run.sh" "${opts[@]}" -- bash "$here/smoke.sh" --inside "$udisks" "$dir"
status=$?
[ $status -eq 0 ] || exit $status

# What was written inside must be in the host's file, and the volume clean.
fsck.fat -n "$img" >/dev/null || fail "fsck.fat finds the image damaged after the run"
if command -v mtype >/dev/null; then
    [ "$(MTOOLS_SKIP_CHECK=1 mtype -i "$img" ::plain.txt)" = vfat ] || fail "plain.txt is not in the image file"
    if [ $udisks = 1 ]; then
        [ "$(MTOOLS_SKIP_CHECK=1 mtype -i "$img" ::udisks.txt)" = udisks ] || fail "udisks.txt is not in the image file"
    fi
fi
echo "ok: the image file on the host holds what was written inside"
