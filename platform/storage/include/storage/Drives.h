// Drive letters mapped to mounted volumes and to removable media: the table behind the
// drive list and behind paths such as "a:\rapport.doc.001".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// One line of /proc/self/mountinfo.
struct MountEntry {
    int id = 0;
    int parent = 0;
    std::string devNumbers;       // "major:minor"
    std::string root;
    std::string mountPoint;       // octal escapes decoded
    std::string options;
    std::string fsType;
    std::string source;
    std::string superOptions;
};

std::vector<MountEntry> ParseMountInfo(const std::string& text);

// What the table needs to know of the system beyond the mounts (sysfs, labels).
struct SystemProbe {
    // Contents of a file, or nullopt (e.g. "/sys/block/sdb/removable").
    std::function<std::optional<std::string>(const std::string& path)> readFile;
    // Volume label of a device ("/dev/sdb1"), or "".
    std::function<std::string(const std::string& device)> labelOf;
    // Resolves a path's symlinks ("/dev/disk/by-uuid/..." -> "/dev/sdb1").
    std::function<std::string(const std::string& path)> realPath;
    // Names in a directory ("/sys/block" -> {"fd0", "sda"}), none when it cannot be read.
    std::function<std::vector<std::string>(const std::string& dir)> listDir;
    // errno of opening a device for reading, 0 when it opens: a drive with no medium
    // answers ENOMEDIUM (or ENXIO for a floppy drive).
    std::function<int(const std::string& device)> openError;
    static SystemProbe Live();
};

// Drives from mounts and from the removable devices in /sys/block: floppies on a: and b:,
// the root file system on c:, then removable media (by reader, so that a drive keeps its
// letter whatever medium is in it), fixed volumes, network mounts, CD-ROMs and user RAM
// disks. System and pseudo file systems are left out. A floppy drive or a removable disk
// (card reader, USB stick, USB floppy drive) gets its letter with no medium mounted too,
// so that it can be chosen before anything is inserted. A removable drive's reader is the
// whole disk, or the partition itself when several volumes of one disk are mounted.
std::vector<Drive> DrivesFromMounts(const std::vector<MountEntry>& mounts, const SystemProbe& probe);

// Drives from MORCELOR_DRIVES ("a=/mnt/floppy;d=/media/usb;b=/dev/loop3"), sorted by
// letter. A path below /dev/ that is not a directory names a device: the drive follows
// the medium in it. Such a drive is removable on a: and b:, and elsewhere when sysfs
// says the disk is removable (or on USB, or an SD card), and for a loop device, the
// stand-in for a drive in tests; otherwise it is a fixed disk.
// Throws std::invalid_argument with a French message on a malformed entry.
std::vector<Drive> DrivesFromSpec(const std::string& spec);
std::vector<Drive> DrivesFromSpec(const std::string& spec, const std::vector<MountEntry>& mounts,
                                  const SystemProbe& probe);

// Where the medium of a reader is now, read afresh from the mounts and sysfs.
enum class MediumState {
    Mounted,      // directory: where it is mounted
    NotMounted,   // a medium is in; volumes: what to mount, in order (none: only the system's)
    NoMedium,     // the drive is empty
    NoReader,     // no such block device (unplugged)
};
struct MediumPlace {
    MediumState state = MediumState::NoReader;
    std::string directory;              // Mounted: mount point of the medium's volume
    std::string volume;                 // Mounted: the device mounted there
    std::vector<std::string> volumes;   // NotMounted: "/dev/sdb1"...
};
// The reader's own volume or one of its partitions, the first mounted in mountinfo order
// (the whole medium rather than a bind mount of a part of it). A volume mounted at a
// place of the system (/, /boot, /usr...) is never the drive's medium.
MediumPlace FindMedium(const std::string& reader, const std::vector<MountEntry>& mounts, const SystemProbe& probe);

// The directory where the drive's files are now: a directory drive's own, and for a
// drive with a reader the mount point of the medium in it. When `mount` is set, a medium
// that is in the drive but not mounted is mounted through UDisks2 first. nullopt when
// there is no such directory (no medium, nothing mounted, or UDisks2 unreachable).
std::optional<std::string> DriveDirectory(const Drive& drive, bool mount = true);

// The process's drive table, built on first use (from MORCELOR_DRIVES when set,
// otherwise from the system's mounts) and kept until Rebuild.
class DriveTable {
public:
    static const std::vector<Drive>& Current();
    static void Rebuild();
    static const Drive* Find(char letter);   // either case
    // Letter of the drive holding `path` (the longest directory prefix), or 0.
    static char DriveOfPath(const std::string& path);
    // Whether another drive may lie inside this drive's directory, so that a path
    // written with this letter can still land on that other drive.
    static bool HoldsOtherDrives(char letter);
};

// The text of the drive list's entry: "a:", "c: [label]", "n: \\server\share".
std::string DriveDisplayText(const Drive& drive);

// "a:\x\y" or "a:/x" -> "<directory of a:>/x/y"; other paths are returned as they are.
// For a drive with a reader the directory is where its medium is mounted now (mounted
// first if need be, see DriveDirectory). A drive letter that is not in the table, or a
// drive with a reader and no medium mounted in it, yields nullopt.
std::optional<std::string> ResolveDrivePath(const std::string& path);

// False when the drive's directory was a mount point and nothing is mounted there now:
// the disk has been taken out. Nothing is ever written into the bare directory.
// For a drive with a reader: whether its medium is mounted (mounting it if need be).
bool DriveReady(const Drive& drive);
