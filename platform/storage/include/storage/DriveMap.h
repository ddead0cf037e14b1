// The drive map the user gives in MORCELOR_DRIVES, which replaces the system's drives.
#pragma once

#include <storage/Drive.h>
#include <storage/MountTable.h>
#include <storage/SystemProbe.h>

#include <string>
#include <vector>

namespace storage {

// Drives from a drive map ("a=/mnt/floppy;d=/media/usb;b=/dev/loop3"), sorted by
// letter. A path below /dev/ that is not a directory names a device: the drive follows
// the medium in it. Such a drive is removable on a: and b:, and elsewhere when sysfs
// says the disk is removable (or on USB, or an SD card), and for a loop device, the
// stand-in for a drive in tests; otherwise it is a fixed disk. A directory takes the
// kind of what is mounted there (a: and b: are always removable).
// Throws std::invalid_argument with a French message on a malformed entry.
std::vector<Drive> DrivesFromDriveMap(const std::string& map);
std::vector<Drive> DrivesFromDriveMap(const std::string& map, const std::vector<MountEntry>& mounts,
                                      const SystemProbe& probe);

// What is wrong with a drive map (the message DrivesFromDriveMap would throw), or "".
// Reads the text only: no directory or device is looked at.
std::string DriveMapProblemOf(const std::string& map);

}  // namespace storage
