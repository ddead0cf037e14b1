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
// whole disk, or the partition itself when several volumes of one disk are mounted.
std::vector<Drive> DrivesFromMounts(const std::vector<MountEntry>& mounts, const SystemProbe& probe);

// The kind of a drive on mount `m` (its device: `device`) by its file system and device
// alone, wherever it is mounted; nullopt for FUSE and other virtual file systems.
std::optional<DriveKind> KindOfMount(const MountEntry& m, const std::string& device, const SystemProbe& probe);

}  // namespace storage
