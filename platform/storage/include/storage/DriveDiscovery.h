// Drives found on the system: its mounts and its removable devices.
#pragma once

#include <storage/Drive.h>
#include <storage/MountTable.h>
#include <storage/SystemProbe.h>

#include <optional>
#include <string>
#include <vector>

namespace storage {

// Drives from mounts and from the removable devices in /sys/block: floppies on a: and b:,
// the root file system on c:, then removable media (by reader, so that a drive keeps its
// letter whatever medium is in it), fixed volumes, network mounts, CD-ROMs and user RAM
// disks. System and pseudo file systems are left out. A floppy drive or a removable disk
// (card reader, USB stick, USB floppy drive) gets its letter with no medium mounted too,
// so that it can be chosen before anything is inserted. A removable drive's reader is the
// whole disk, or the partition itself when several volumes of one disk are mounted; a
// removable disk's reader is named by where it is plugged (/dev/disk/by-path) when the
// system names it so, not by the kernel's name of the moment.
std::vector<Drive> DrivesFromMounts(const std::vector<MountEntry>& mounts, const SystemProbe& probe);

// Whether the device a drive's reader names is plugged in now.
bool ReaderPresent(const std::string& reader, const SystemProbe& probe);

struct DriveChanges {
    std::vector<Drive> drives;          // the table, with what changed
    bool changed = false;
    // Removable disks that appeared together while a drive's own disk is gone: none is
    // taken until only one is left.
    std::vector<std::string> waiting;
};

// The drive table `table` with the removable disks of `found` (the system's drives now)
// that none of its drives follows. Every drive keeps its letter. The only disk that
// appeared takes the place of the one removable drive whose disk went (a stick plugged
// in another port at a prompt); otherwise, when no drive's disk went, each takes the
// next free letter. Floppy drives and the other kinds stay as they were.
DriveChanges MergeDrives(const std::vector<Drive>& table, const std::vector<Drive>& found, const SystemProbe& probe);

// The kind of a drive on mount `m` (its device: `device`) by its file system and device
// alone, wherever it is mounted; nullopt for FUSE and other virtual file systems.
std::optional<DriveKind> KindOfMount(const MountEntry& m, const std::string& device, const SystemProbe& probe);

}  // namespace storage
