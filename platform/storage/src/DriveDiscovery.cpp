// Drives found on the system: each mount classified by its file system, device and
// place, and the removable devices with nothing mounted.
#include <storage/DriveDiscovery.h>

#include <storage/BlockDevices.h>
#include <storage/Paths.h>
#include <storage/SystemPlaces.h>

#include <algorithm>
#include <map>
#include <set>

namespace storage {
namespace {

constexpr const char* kByPath = "/dev/disk/by-path";

enum class MountClass { Hidden, Floppy, Root, Removable, Fixed, Network, CDRom, Ram };

// Kernel and service file systems: never a drive.
bool IsPseudoFs(const std::string& type) {
    static const std::set<std::string> pseudo = {
        "proc",      "sysfs",       "cgroup",      "cgroup2",   "devtmpfs",        "devpts",
        "mqueue",    "debugfs",     "tracefs",     "securityfs", "pstore",         "bpf",
        "configfs",  "fusectl",     "hugetlbfs",   "autofs",    "binfmt_misc",     "efivarfs",
        "rpc_pipefs", "nsfs",       "selinuxfs",   "nfsd",      "fuse.gvfsd-fuse", "fuse.portal",
        "fuse.lxcfs", "overlay",    "squashfs"};
    return pseudo.count(type) != 0;
}

bool IsNetworkFs(const std::string& type) {
    static const std::set<std::string> network = {"nfs", "nfs4", "cifs", "smb3", "smbfs",
                                                  "fuse.sshfs", "sshfs"};
    return network.count(type) != 0;
}

bool IsRamFs(const std::string& type) { return type == "tmpfs" || type == "ramfs"; }

// Disk file systems whose source is a pool or volume name rather than a /dev node.
bool IsDevicelessDiskFs(const std::string& type) { return type == "zfs" || type == "btrfs"; }

// Kind of a mount by its file system and device alone, wherever it is mounted.
MountClass KindClass(const MountEntry& m, const std::string& device, const SystemProbe& probe) {
    if (IsNetworkFs(m.fsType)) return MountClass::Network;
    if (m.fsType == "iso9660" || m.fsType == "udf" || StartsWith(device, "/dev/sr"))
        return MountClass::CDRom;
    if (IsRamFs(m.fsType)) return MountClass::Ram;
    if (IsFloppyDevice(device)) return MountClass::Floppy;
    if (!device.empty())
        return IsRemovableDisk(DiskOf(BaseName(device), probe), probe) ? MountClass::Removable
                                                                      : MountClass::Fixed;
    if (IsDevicelessDiskFs(m.fsType)) return MountClass::Fixed;
    return MountClass::Hidden;   // FUSE and other virtual file systems
}

MountClass ClassOf(const MountEntry& m, const std::string& device, const SystemProbe& probe) {
    // The root is c: whatever holds it, a container's overlay or a live system's image too.
    if (m.mountPoint == "/") return MountClass::Root;
    if (IsPseudoFs(m.fsType) || HiddenFromDriveList(m.mountPoint)) return MountClass::Hidden;
    return KindClass(m, device, probe);
}

DriveKind KindOf(MountClass c) {
    switch (c) {
        case MountClass::Floppy:
        case MountClass::Removable: return DriveKind::Removable;
        case MountClass::Network: return DriveKind::Network;
        case MountClass::CDRom: return DriveKind::CDRom;
        case MountClass::Ram: return DriveKind::Ram;
        default: return DriveKind::Fixed;
    }
}

// Device, label and remote name of the drive on mount `m`.
void Describe(Drive& d, const MountEntry& m, const std::string& device, MountClass c,
              const SystemProbe& probe) {
    d.device = device;
    if (!device.empty() && probe.labelOf) d.label = probe.labelOf(device);
    if (c == MountClass::Network) d.remote = m.source;
}

// One entry per mount point, the one on top when mounts are stacked.
std::vector<MountEntry> VisibleMounts(const std::vector<MountEntry>& mounts) {
    std::map<std::string, MountEntry> top;
    for (const auto& m : mounts) top[m.mountPoint] = m;
    std::vector<MountEntry> out;
    for (auto& [point, m] : top) out.push_back(std::move(m));
    return out;   // sorted by mount point
}

struct Candidate {
    MountEntry mount;        // empty for a removable device with nothing mounted
    std::string device;
    MountClass cls;
    std::string reader;      // removable drives: the device whose medium changes
};

// The name the system gives a removable disk by where it is plugged (the USB port, the
// card slot): the stick plugged in its place gets it too, whatever the kernel calls it.
// The kernel's name when the system gives none.
std::string ReaderOfDisk(const std::string& disk, const SystemProbe& probe) {
    const std::string device = "/dev/" + disk;
    if (!probe.listDir) return device;
    for (const auto& name : probe.listDir(kByPath)) {
        if (name.find("-part") != std::string::npos) continue;
        if (RealDevice(std::string(kByPath) + "/" + name, probe) == device) return std::string(kByPath) + "/" + name;
    }
    return device;
}

// Removable volumes follow their disk's medium; when several volumes of one disk are
// mounted, each drive follows its own partition.
void SetReaders(std::vector<Candidate>& candidates, const SystemProbe& probe) {
    std::map<std::string, std::set<std::string>> volumesOfDisk;
    for (const auto& c : candidates)
        if (c.cls == MountClass::Removable || c.cls == MountClass::Floppy)
            volumesOfDisk[DiskOf(BaseName(c.device), probe)].insert(c.device);
    for (auto& c : candidates) {
        if (c.cls != MountClass::Removable && c.cls != MountClass::Floppy) continue;
        const std::string disk = DiskOf(BaseName(c.device), probe);
        if (volumesOfDisk[disk].size() != 1) c.reader = c.device;
        else c.reader = c.cls == MountClass::Removable ? ReaderOfDisk(disk, probe) : "/dev/" + disk;
    }
}

// Disks with a volume mounted anywhere, the system's places too, or built upon (device
// mapper, RAID): what they hold is not a medium waiting to be inserted.
std::set<std::string> DisksInUse(const std::vector<MountEntry>& mounts, const SystemProbe& probe) {
    std::set<std::string> disks;
    for (const auto& m : mounts) {
        const std::string device = DeviceOf(m, probe);
        if (!device.empty()) disks.insert(DiskOf(BaseName(device), probe));
    }
    return disks;
}

bool BuiltUpon(const std::string& disk, const SystemProbe& probe) {
    if (!HoldersOf(disk, probe).empty()) return true;
    for (const auto& part : PartitionsOf(disk, probe))
        if (!HoldersOf(part, probe).empty()) return true;
    return false;
}

// Floppy drives and removable disks with nothing mounted: a drive with its letter
// already, for the medium the user will insert.
std::vector<Candidate> EmptyReaders(const std::vector<MountEntry>& mounts, const SystemProbe& probe) {
    std::vector<Candidate> out;
    if (!probe.listDir) return out;
    const auto inUse = DisksInUse(mounts, probe);
    for (const auto& name : probe.listDir("/sys/block")) {
        if (inUse.count(name) || IsCdRomName(name) || IsLoopName(name)) continue;
        const std::string device = "/dev/" + name;
        MountClass cls = MountClass::Hidden;
        if (IsFloppyDevice(device)) cls = MountClass::Floppy;
        else if (IsRemovableDisk(name, probe) && !BuiltUpon(name, probe)) cls = MountClass::Removable;
        if (cls != MountClass::Hidden)
            out.push_back({MountEntry{}, device, cls, cls == MountClass::Removable ? ReaderOfDisk(name, probe) : device});
    }
    return out;
}

}  // namespace

std::optional<DriveKind> KindOfMount(const MountEntry& m, const std::string& device, const SystemProbe& probe) {
    const MountClass c = KindClass(m, device, probe);
    if (c == MountClass::Hidden) return std::nullopt;
    return KindOf(c);
}

std::vector<Drive> DrivesFromMounts(const std::vector<MountEntry>& mounts, const SystemProbe& probe) {
    std::vector<Candidate> floppies, others;
    std::optional<Candidate> root;
    std::vector<Candidate> all;
    for (const auto& m : VisibleMounts(mounts)) {
        Candidate c{m, DeviceOf(m, probe), MountClass::Hidden, ""};
        c.cls = ClassOf(m, c.device, probe);
        all.push_back(std::move(c));
    }
    SetReaders(all, probe);
    for (auto& c : EmptyReaders(mounts, probe)) all.push_back(std::move(c));
    for (auto& c : all) {
        if (c.cls == MountClass::Root) root = c;
        else if (c.cls == MountClass::Floppy) floppies.push_back(c);
        else if (c.cls != MountClass::Hidden) others.push_back(c);
    }
    std::sort(floppies.begin(), floppies.end(),
              [](const Candidate& a, const Candidate& b) { return a.device < b.device; });
    // Only two floppy letters: a third floppy drive takes a letter as any removable medium.
    for (std::size_t i = 2; i < floppies.size(); ++i) {
        floppies[i].cls = MountClass::Removable;
        others.push_back(floppies[i]);
    }
    // Class order, then reader or mount point: the letters stay put from one start to the
    // next, and a removable drive keeps its letter whatever the label of the medium in it.
    const auto key = [](const Candidate& c) { return c.reader.empty() ? c.mount.mountPoint : c.reader; };
    std::stable_sort(others.begin(), others.end(), [&](const Candidate& a, const Candidate& b) {
        return a.cls != b.cls ? a.cls < b.cls : key(a) < key(b);
    });

    std::vector<Drive> drives;
    std::set<std::string> seen;   // device numbers + root: a bind mount shows the same files
    const auto add = [&](const Candidate& c, char letter) {
        if (!c.mount.devNumbers.empty() && !seen.insert(c.mount.devNumbers + " " + c.mount.root).second)
            return false;
        Drive d;
        d.letter = letter;
        d.kind = KindOf(c.cls);
        d.directory = c.mount.mountPoint;
        d.mountPoint = !c.mount.mountPoint.empty();
        d.reader = c.reader;
        if (d.mountPoint) Describe(d, c.mount, c.device, c.cls, probe);
        else d.device = c.device;
        drives.push_back(std::move(d));
        return true;
    };
    for (std::size_t i = 0; i < floppies.size() && i < 2; ++i) add(floppies[i], static_cast<char>('a' + i));
    if (root) add(*root, 'c');
    char next = 'd';
    for (const auto& c : others) {
        if (next > 'z') break;
        if (add(c, next)) ++next;
    }
    return drives;
}

bool ReaderPresent(const std::string& reader, const SystemProbe& probe) {
    const std::string device = RealDevice(reader, probe);
    return StartsWith(device, "/dev/") && !DevNumbersOf(BaseName(device), probe).empty();
}

DriveChanges MergeDrives(const std::vector<Drive>& table, const std::vector<Drive>& found, const SystemProbe& probe) {
    DriveChanges out;
    out.drives = table;
    std::set<std::string> known;
    std::set<char> letters;
    for (const auto& d : table) {
        if (!d.reader.empty()) known.insert(d.reader);
        letters.insert(d.letter);
    }
    // Only removable disks come and go here: floppy drives, fixed volumes and the rest
    // stay as the table has them.
    std::vector<Drive> appeared;
    for (const auto& d : found)
        if (d.kind == DriveKind::Removable && !d.reader.empty() && !IsFloppyDevice(d.device) && !known.count(d.reader))
            appeared.push_back(d);
    if (appeared.empty()) return out;
    std::vector<Drive*> gone;
    for (auto& d : out.drives)
        if (d.kind == DriveKind::Removable && !d.namedDevice && !IsFloppyDevice(d.reader) && !ReaderPresent(d.reader, probe))
            gone.push_back(&d);
    if (gone.size() == 1 && appeared.size() == 1) {
        // Plugged in another port in place of the one that went: the drive takes it.
        Drive& d = *gone.front();
        d.reader = appeared.front().reader;
        d.device = appeared.front().device;
        d.directory = appeared.front().directory;
        d.mountPoint = appeared.front().mountPoint;
        d.label = appeared.front().label;
        out.changed = true;
        return out;
    }
    if (!gone.empty()) {
        // Which of them the drive whose disk went should take is the user's to say.
        for (const auto& d : appeared) out.waiting.push_back(d.device);
        return out;
    }
    for (Drive d : appeared) {
        char letter = 'd';
        while (letter <= 'z' && letters.count(letter)) ++letter;
        if (letter > 'z') break;
        d.letter = letter;
        letters.insert(letter);
        out.drives.push_back(std::move(d));
        out.changed = true;
    }
    return out;
}

}  // namespace storage
