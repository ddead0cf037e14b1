// A drive letter and what it stands for: a directory, or a device whose medium changes.
#pragma once

#include <string>

namespace storage {

enum class DriveKind { Removable, Fixed, Network, CDRom, Ram };

struct Drive {
    char letter = 0;              // lower case
    DriveKind kind = DriveKind::Fixed;
    // Where the drive's files are (mount point or mapped directory). For a drive with a
    // reader: where its medium was mounted when the table was built, or "".
    std::string directory;
    std::string label;            // volume label (fixed, CD-ROM, RAM disk)
    std::string remote;           // remote name (network)
    std::string device;           // block device, when known
    // The block device of the drive itself ("/dev/fd0", "/dev/sdc", "/dev/loop3"), the
    // one whose medium changes. Such a drive follows its medium to wherever it is mounted
    // now: the next disk may be mounted elsewhere (by its label). "" for a drive bound to
    // its directory.
    std::string reader;
    bool namedDevice = false;     // the reader was named in MORCELOR_DRIVES
    bool mountPoint = false;      // the directory was a mount point when the table was built
};

// The text of the drive list's entry: "a:", "c: [label]", "n: \\server\share".
std::string DriveDisplayText(const Drive& drive);

// The label the drive list shows for a fixed, CD-ROM or RAM drive: the one known when
// the table was built (udev's), else the one its mounted volume reports, else the one
// recorded on its device (ISO 9660, FAT), else the name of the directory it is mounted
// on; "" for other drives. Asks the volume itself, which may hang on a dead device:
// never on the GUI thread.
std::string ReadVolumeLabel(const Drive& drive);

// Where the drive is on Linux, for the user: "/dev/sdb1, monté sur /media/u/CLE",
// "/dev/fd0, aucun disque monté", or the directory alone.
std::string DrivePlace(const Drive& drive);

}  // namespace storage
