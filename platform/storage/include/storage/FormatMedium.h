// Formatting the medium of a drive: what may be formatted, and the formatting itself
//.
//
// Never formatted, whatever is asked: a folder, a network share or a RAM disk (no device
// of their own), a CD-ROM, a fixed disk (removable flag 0 and neither on USB nor an SD
// card nor a floppy), a loop device the user did not name in MORCELOR_DRIVES (loop
// devices stand in for drives in tests), and any disk with a volume mounted at a place
// of the system (/, /boot, /usr, /home...) or used as swap, or under device mapper or
// RAID, whichever of its partitions it is.
#pragma once

#include <platform/Types.h>
#include <storage/Drive.h>
#include <storage/MountTable.h>
#include <storage/SystemProbe.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace storage {

enum class FormatVerdict {
    NoSuchDrive,
    NotADisk,       // a folder, a network share, a RAM disk
    CdRom,
    NotRemovable,   // a fixed disk, or a loop device not named in MORCELOR_DRIVES
    SystemDisk,     // a volume of the disk is mounted at a place of the system
    InUse,          // swap, device mapper or RAID on the disk
    NoReader,       // the drive's device is not there
    NoMedium,       // nothing in the drive
    Formattable,
};

// What the format dialog says about drive number `drive` (0 = a:), found as `d`.
struct FormatAssessment {
    FormatVerdict verdict = FormatVerdict::NoSuchDrive;
    std::string name;         // "a:"
    std::string title;
    std::string driveText;    // the drive and where its files are
    std::string eraseText;    // what formatting would erase
    std::string reasonText;   // why nothing can be formatted; "" when Formattable
    // Formattable: the volume to format (the medium's partition, or the whole medium).
    std::string device;
    bool wholeDevice = false;              // no partition table under it
    std::uint64_t bytes = 0;
    std::string label;                     // its volume label now
    std::vector<std::string> mountPoints;  // where it is mounted now, in mount order
};
FormatAssessment AssessFormat(UINT drive, const Drive* d);   // the system as it is now
FormatAssessment AssessFormat(UINT drive, const Drive* d, const std::vector<MountEntry>& mounts,
                              const SystemProbe& probe);

enum class FileSystem { Fat, Ext2, Exfat };

// Whether exFAT can be made here (mkfs.exfat, Debian's exfatprogs, is installed).
bool ExfatAvailable();
// What a medium of `bytes` is formatted in unless the user says otherwise: exFAT above
// 32 GB, as cameras do for SDXC cards, where it can be made; FAT below.
FileSystem DefaultFileSystem(std::uint64_t bytes, bool exfatAvailable);

// A volume label as the file system takes it. FAT: upper case ASCII (accents dropped),
// none of " * + , . / : ; < = > ? [ \ ] | nor control characters, 11 characters at most.
// ext2: 16 bytes at most, no control characters.
std::string FatLabel(const std::string& typed);
std::string Ext2Label(const std::string& typed);
// exFAT: 15 characters at most, no control characters.
std::string ExfatLabel(const std::string& typed);
// The label `typed` becomes on `fs`.
std::string LabelFor(FileSystem fs, const std::string& typed);

// The mkfs command line (program name first, looked up later). A whole medium without
// partition table is formatted as it is (mkfs.fat -I); an ext2 root belongs to `owner`
// ("uid:gid") so that the user can write on it.
std::vector<std::string> MkfsArguments(FileSystem fs, const std::string& device, const std::string& label,
                                       bool wholeDevice, const std::string& owner);

// "1,41 Mo (1 474 560 octets)".
std::string CapacityText(std::uint64_t bytes);

struct FormatOrder {
    UINT drive = 0;
    std::string device;   // the volume the dialog showed: formatting stops if it changed
    FileSystem fileSystem = FileSystem::Fat;
    std::string label;    // as typed
    // A full format overwrites the whole medium with zeros first, so that nothing of
    // the old files can be read back; a quick one only writes a new file system.
    bool quick = true;
};

struct FormatOutcome {
    enum Status { Formatted, Failed, Refused } status = Failed;
    std::string message;      // for the dialog, in French
    bool mounted = false;
    std::string mountPoint;
};

// Formats on the calling thread (never the GUI's: it takes long). The drive is assessed
// again first. Through UDisks2 when it knows the device (it unmounts, checks the user's
// rights, and the new file system is mounted again through it); otherwise directly when
// the user may write the device: unmount, zeros for a full format, mkfs, and as root the
// new file system is mounted where the old one was (when the kernel knows it: if not,
// the medium stays unmounted). `progress` gets per mille of the zeroing.
FormatOutcome FormatVolume(const FormatOrder& order, const std::function<void(int)>& progress);

// The desktop's own format tool (GNOME Disks) found on PATH, "" when none.
std::string DesktopFormatter();

// The first bytes of a device (boot sector, superblock), or nullopt when it cannot be
// read: a new file system changes them (new serial number or UUID).
std::optional<std::string> Fingerprint(const std::string& device);

}  // namespace storage
