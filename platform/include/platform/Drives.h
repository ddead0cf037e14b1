// Drive letters mapped to mounted volumes: the table behind the drive list and
// behind paths such as "a:\rapport.doc.001".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class DriveKind { Removable, Fixed, Network, CDRom, Ram };

struct Drive {
    char letter = 0;              // lower case
    DriveKind kind = DriveKind::Fixed;
    std::string directory;        // where the drive's files are (mount point or mapped directory)
    std::string label;            // volume label (fixed, CD-ROM, RAM disk)
    std::string remote;           // remote name (network)
    std::string device;           // block device, when known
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
    static SystemProbe Live();
};

// Drives from mounts: floppies on a: and b:, the root file system on c:, then removable
// media, fixed volumes, network mounts, CD-ROMs and user RAM disks. System and pseudo
// file systems are left out.
std::vector<Drive> DrivesFromMounts(const std::vector<MountEntry>& mounts, const SystemProbe& probe);

// Drives from MORCELOR_DRIVES ("a=/mnt/floppy;d=/media/usb"), sorted by letter.
// Throws std::invalid_argument with a French message on a malformed entry.
std::vector<Drive> DrivesFromSpec(const std::string& spec);

// The process's drive table, built on first use (from MORCELOR_DRIVES when set,
// otherwise from the system's mounts) and kept until Rebuild.
class DriveTable {
public:
    static const std::vector<Drive>& Current();
    static void Rebuild();
    static const Drive* Find(char letter);   // either case
    // Letter of the drive holding `path` (the longest directory prefix), or 0.
    static char DriveOfPath(const std::string& path);
};

// The text of the drive list's entry: "a:", "c: [label]", "n: \\server\share".
std::string DriveDisplayText(const Drive& drive);

// "a:\x\y" or "a:/x" -> "<directory of a:>/x/y"; other paths are returned as they are.
// A drive letter that is not in the table yields nullopt.
std::optional<std::string> ResolveDrivePath(const std::string& path);

// False when the drive's directory was a mount point and nothing is mounted there now:
// the disk has been taken out. Nothing is ever written into the bare directory.
bool DriveReady(const Drive& drive);
