#!/bin/bash
# Prints how the real UDisks2 and vfat behave inside the user-mode kernel (the facts
# noted in README.md): dirty bit, udev properties, mount places, FAT32 format times.
# Not a test: it reports and asserts nothing. Usage: probe.sh (as root).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

ud() { # METHOD-PATH INTERFACE METHOD SIGNATURE ARGS...
    local obj=$1
    shift
    busctl --system call org.freedesktop.UDisks2 "/org/freedesktop/UDisks2/$obj" "$@" 2>&1
}
prop() { busctl --system get-property org.freedesktop.UDisks2 "/org/freedesktop/UDisks2/$1" "$2" "$3"; }
# Byte of the boot sector that holds the dirty flag, as read by this kernel and as
# in the host's file (read through hostfs, past this kernel's block cache).
dirty() { # DEVICE IMAGE OFFSET
    printf '  dirty byte 0x%s: device %s, host file %s\n' "$3" \
        "$(od -An -tx1 -j $((16#$3)) -N1 "$1" | tr -d ' ')" "$(od -An -tx1 -j $((16#$3)) -N1 "$2" | tr -d ' ')"
}

inside() {
    local dir=$1
    echo "== udisksctl: $(command -v udisksctl || echo missing)"
    echo "== udev properties of /dev/ubda"
    udevadm info -q property /dev/ubda | grep -E '^(ID_|DEVLINKS)' | sed 's/^/  /'
    echo "  /dev/disk/by-label: $(ls /dev/disk/by-label 2>/dev/null | tr '\n' ' ')"
    echo "  /sys/block/ubda/removable: $(cat /sys/block/ubda/removable)"
    echo "  Block.Drive: $(prop block_devices/ubda org.freedesktop.UDisks2.Block Drive)"
    echo "  Block.HintSystem: $(prop block_devices/ubda org.freedesktop.UDisks2.Block HintSystem)"
    echo "  Block.HintAuto: $(prop block_devices/ubda org.freedesktop.UDisks2.Block HintAuto)"

    echo "== FAT12 through UDisks2: Mount, write, Unmount"
    dirty /dev/ubda "$dir/fd.img" 25
    local path
    path=$(ud block_devices/ubda org.freedesktop.UDisks2.Filesystem Mount 'a{sv}' 0)
    echo "  Mount answered: $path"
    path=${path#s \"}
    path=${path%\"}
    grep " $path " /proc/mounts | sed 's/^/  mounted: /'
    dirty /dev/ubda "$dir/fd.img" 25
    dd if=/dev/zero of="$path/data.bin" bs=1k count=100 status=none
    echo "  after writing 100 KiB:"
    dirty /dev/ubda "$dir/fd.img" 25
    sync
    echo "  after sync:"
    dirty /dev/ubda "$dir/fd.img" 25
    ud block_devices/ubda org.freedesktop.UDisks2.Filesystem Unmount 'a{sv}' 0
    echo "  after Unmount:"
    dirty /dev/ubda "$dir/fd.img" 25
    fsck.fat -n /dev/ubda | sed 's/^/  fsck: /'

    echo "== FAT12 without a label, through UDisks2"
    ud block_devices/ubdb org.freedesktop.UDisks2.Filesystem Mount 'a{sv}' 0 | sed 's/^/  Mount answered: /'
    ud block_devices/ubdb org.freedesktop.UDisks2.Filesystem Unmount 'a{sv}' 0

    echo "== 64 MiB: Block.Format vfat (FAT32 for this size?) with label DISQUE64"
    local t0=$EPOCHREALTIME
    ud block_devices/ubdc org.freedesktop.UDisks2.Block Format 'sa{sv}' vfat 1 label s DISQUE64
    echo "  Block.Format took $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
    udevadm settle
    udevadm info -q property /dev/ubdc | grep -E '^ID_FS_(TYPE|VERSION|LABEL)=' | sed 's/^/  /'
    echo "  /dev/disk/by-label: $(ls /dev/disk/by-label | tr '\n' ' ')"
    t0=$EPOCHREALTIME
    # Without --mbr=n, mkfs.fat 4.2 puts a fake MBR on a whole non-removable disk (ubd is
    # one), the kernel then sees a partition and UDisks2 a partition table.
    mkfs.fat --mbr=n -F 32 -n DIRECT64 /dev/ubdc >/dev/null
    echo "  mkfs.fat --mbr=n -F 32 on /dev/ubdc inside took $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
    udevadm settle
    echo "  right after settle, UDisks2 says IdVersion $(prop block_devices/ubdc org.freedesktop.UDisks2.Block IdVersion)"
    # UDisks2 may lag behind udev here: retry for up to 20 s.
    t0=$EPOCHREALTIME
    for ((try = 0; try < 40; try++)); do
        path=$(ud block_devices/ubdc org.freedesktop.UDisks2.Filesystem Mount 'a{sv}' 0)
        [[ $path == s* ]] && break
        sleep 0.5
    done
    echo "  Mount answered: $path ($try retries, $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s after udevadm settle)"
    udevadm info -q property /dev/ubdc | grep -E '^ID_FS_(VERSION|LABEL)=' | sed 's/^/  /'
    path=${path#s \"}
    path=${path%\"}
    dirty /dev/ubdc "$dir/f32.img" 41
    echo x >"$path/x.txt"
    sync
    dirty /dev/ubdc "$dir/f32.img" 41
    ud block_devices/ubdc org.freedesktop.UDisks2.Filesystem Unmount 'a{sv}' 0
    echo "  after Unmount:"
    dirty /dev/ubdc "$dir/f32.img" 41

    echo "== plain mount -t vfat (no UDisks2)"
    mkdir -p "$dir/mnt"
    mount -t vfat /dev/ubda "$dir/mnt"
    dirty /dev/ubda "$dir/fd.img" 25
    umount "$dir/mnt"
    dirty /dev/ubda "$dir/fd.img" 25

    echo "== udisksctl"
    udisksctl mount -b /dev/ubda --no-user-interaction 2>&1 | sed 's/^/  /'
    udisksctl unmount -b /dev/ubda --no-user-interaction 2>&1 | sed 's/^/  /'
    echo "== arguments as given"
    printf '  [%s]\n' "$@"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
    exit 0
fi

dir=$(mktemp -d "${UML_RUN_TMPDIR:-/var/tmp}/uml-probe.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
mkfs.fat -C -F 12 -n DISQUE1 "$dir/fd.img" 1440 >/dev/null
mkfs.fat -C -F 12 "$dir/nolabel.img" 1440 >/dev/null
t0=$EPOCHREALTIME
truncate -s 64M "$dir/f32.img"
mkfs.fat -F 32 "$dir/f32.img" >/dev/null
echo "== host: mkfs.fat -F 32 on a 64 MiB file took $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
rm -f "$dir/f32.img"
truncate -s 64M "$dir/f32.img"
bash "$here/uml-run.sh" --udisks --ubd "$dir/fd.img" --ubd "$dir/nolabel.img" --ubd "$dir/f32.img" \
    --verbose -- bash "$here/probe.sh" --inside "$dir" 'a b' '*' "it's" '--gtest_filter=A.*:B.c' 2>"$dir/stderr"
status=$?
grep '^uml-run:' "$dir/stderr"
echo "== host after the run: fsck.fat -n"
for f in fd.img nolabel.img f32.img; do fsck.fat -n "$dir/$f" | tail -n 1 | sed "s/^/  $f: /"; done
exit $status
