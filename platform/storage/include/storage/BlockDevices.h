// Block devices seen through sysfs and mountinfo: disks and their partitions, which
// ones are removable, and where their volumes are mounted.
#pragma once

#include <storage/MountTable.h>
#include <storage/SystemProbe.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// The block device of a mount, symlinks (/dev/disk/by-uuid, /dev/mapper) resolved; "" if none.
std::string DeviceOf(const MountEntry& m, const SystemProbe& probe);
// A device path with its symlinks resolved ("/dev/disk/by-id/usb-x" -> "/dev/sdb").
std::string RealDevice(const std::string& device, const SystemProbe& probe);

// The disk of a partition: sdb1 -> sdb, mmcblk0p1 -> mmcblk0, nvme0n1p2 -> nvme0n1.
std::string DiskOf(const std::string& name, const SystemProbe& probe);
// Partitions of disk `disk` ("sdb" -> {"sdb1", "sdb2"}), in partition number order.
std::vector<std::string> PartitionsOf(const std::string& disk, const SystemProbe& probe);
// The kernel's "major:minor" of a block device name, or "" when there is no such device.
std::string DevNumbersOf(const std::string& name, const SystemProbe& probe);
// Names of the devices built on `name` (device mapper, RAID), and on those, recursively.
std::vector<std::string> HoldersOf(const std::string& name, const SystemProbe& probe);

bool IsFloppyDevice(const std::string& device);
bool IsLoopName(const std::string& name);
bool IsCdRomName(const std::string& name);
// A disk whose medium is taken out or that is unplugged at will: the removable flag,
// SD cards, and anything on USB (disks that say their medium is fixed too).
bool IsRemovableDisk(const std::string& disk, const SystemProbe& probe);

// Mounts of the devices `names` ("sdb1"), by device path or by device numbers, in
// mountinfo order; with `visibleOnly`, only those that no later mount hides at the same place.
std::vector<MountEntry> MountsOf(const std::vector<std::string>& names, const std::vector<MountEntry>& mounts,
                                 const SystemProbe& probe, bool visibleOnly = true);

}  // namespace storage
