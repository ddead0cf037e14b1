// Drive letters over Linux mounts: /proc/self/mountinfo, sysfs, udev's label links,
// or the directories and devices named by MORCELOR_DRIVES.
#include <platform/Drives.h>

#include "BlockDevices.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform_detail::BaseName;
using platform_detail::DeviceOf;
using platform_detail::DiskOf;
using platform_detail::IsFloppyDevice;
using platform_detail::IsRemovableDisk;
using platform_detail::IsUnder;
using platform_detail::StartsWith;
using platform_detail::Trim;

// ---------------------------------------------------------------- text helpers

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string DecodeOctalEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) &&
            IsOctal(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// udev writes unsafe bytes of a label link's name as "\xHH" (a blank is "\x20").
std::string DecodeHexEscapes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] == 'x' && HexValue(s[i + 2]) >= 0 &&
            HexValue(s[i + 3]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 2]) * 16 + HexValue(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> SplitOn(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = s.find(sep, start);
        parts.emplace_back(s.substr(start, end == std::string_view::npos ? s.npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// ---------------------------------------------------------------- system files

using platform_detail::ReadWholeFile;

std::optional<std::string> RealPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<MountEntry> CurrentMounts() { return platform_detail::CurrentMounts(); }

// The entry mounted at `realDir`, the topmost when mounts are stacked there.
const MountEntry* MountAt(const std::vector<MountEntry>& mounts, const std::string& realDir) {
    const MountEntry* found = nullptr;
    for (const auto& m : mounts)
        if (m.mountPoint == realDir) found = &m;   // later lines are mounted on top
    return found;
}

// Lexically drops ".", ".." and repeated slashes of an absolute path.
std::string NormalizeLexically(const std::string& path) {
    std::vector<std::string> parts;
    for (auto& part : SplitOn(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(std::move(part));
        }
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// Absolute path with the symlinks of its longest existing ancestor resolved: works for
// a file not created yet, and for a drive directory whose disk is out.
std::string CanonicalPath(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        absolute = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + absolute;
    }
    absolute = NormalizeLexically(absolute);
    std::string head = absolute;
    std::string tail;
    for (;;) {
        if (auto real = RealPath(head)) return NormalizeLexically(*real + tail);
        const auto slash = head.rfind('/');
        if (slash == 0 || slash == std::string::npos) return absolute;
        tail = head.substr(slash) + tail;
        head.erase(slash);
    }
}

// ---------------------------------------------------------------- classifying mounts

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

// Directories of the system: what is mounted there is the system's, not the user's.
// /var as a whole (containers, snaps, caches, logs) and /usr, /etc, /opt (an own
// partition for software, a container's bind-mounted /etc/hosts) go with /boot, /tmp...
bool IsSystemPlace(const std::string& mountPoint) {
    static const std::array<const char*, 12> system = {
        "/proc", "/sys", "/dev", "/run", "/boot", "/efi", "/tmp", "/var", "/usr", "/etc", "/opt", "/snap"};
    if (IsUnder(mountPoint, "/run/media") && mountPoint != "/run/media") return false;
    return std::any_of(system.begin(), system.end(),
                       [&](const char* dir) { return IsUnder(mountPoint, dir); });
}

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
    if (IsPseudoFs(m.fsType) || IsSystemPlace(m.mountPoint)) return MountClass::Hidden;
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
        c.reader = volumesOfDisk[disk].size() == 1 ? "/dev/" + disk : c.device;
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
    if (!platform_detail::HoldersOf(disk, probe).empty()) return true;
    for (const auto& part : platform_detail::PartitionsOf(disk, probe))
        if (!platform_detail::HoldersOf(part, probe).empty()) return true;
    return false;
}

// Floppy drives and removable disks with nothing mounted: a drive with its letter
// already, for the medium the user will insert.
std::vector<Candidate> EmptyReaders(const std::vector<MountEntry>& mounts, const SystemProbe& probe) {
    std::vector<Candidate> out;
    if (!probe.listDir) return out;
    const auto inUse = DisksInUse(mounts, probe);
    for (const auto& name : probe.listDir("/sys/block")) {
        if (inUse.count(name) || platform_detail::IsCdRomName(name) || platform_detail::IsLoopName(name)) continue;
        const std::string device = "/dev/" + name;
        MountClass cls = MountClass::Hidden;
        if (IsFloppyDevice(device)) cls = MountClass::Floppy;
        else if (IsRemovableDisk(name, probe) && !BuiltUpon(name, probe)) cls = MountClass::Removable;
        if (cls != MountClass::Hidden) out.push_back({MountEntry{}, device, cls, device});
    }
    return out;
}

// ---------------------------------------------------------------- MORCELOR_DRIVES

[[noreturn]] void BadEntry(const std::string& entry, const char* why) {
    throw std::invalid_argument("Entrée incorrecte dans MORCELOR_DRIVES : « " + entry + " » (" + why + ").");
}

std::string WithoutTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// A device named by the user: the drive follows the medium in it.
Drive DeviceDrive(char letter, const std::string& path, const std::vector<MountEntry>& mounts,
                 const SystemProbe& probe) {
    Drive d;
    d.letter = letter;
    d.reader = path;
    d.namedDevice = true;
    d.device = platform_detail::RealDevice(path, probe);
    const std::string disk = DiskOf(BaseName(d.device), probe);
    if (platform_detail::IsCdRomName(disk)) d.kind = DriveKind::CDRom;
    else if (letter <= 'b' || IsFloppyDevice("/dev/" + disk) || platform_detail::IsLoopName(disk) ||
             IsRemovableDisk(disk, probe))
        d.kind = DriveKind::Removable;
    else d.kind = DriveKind::Fixed;
    // Where its medium is now, for the drive list; files always go where it is then.
    const MediumPlace place = FindMedium(path, mounts, probe);
    if (place.state == MediumState::Mounted) {
        d.directory = place.directory;
        d.mountPoint = true;
        if (probe.labelOf) d.label = probe.labelOf(place.volume);
    }
    return d;
}

bool NamesDevice(const std::string& path) { return StartsWith(path, "/dev/") && !IsDirectory(path); }

// Kind of a drive named by the user: a: and b: are the floppy drives; another letter takes
// the kind of what is mounted at its directory now (RAM disk, network, CD-ROM, removable
// medium), and is a fixed disk when nothing is.
Drive SpecDrive(char letter, const std::string& directory, const std::vector<MountEntry>& mounts,
                const SystemProbe& probe) {
    Drive d;
    d.letter = letter;
    d.directory = directory;
    d.kind = letter <= 'b' ? DriveKind::Removable : DriveKind::Fixed;
    const auto real = IsDirectory(directory) ? RealPath(directory) : std::nullopt;
    const MountEntry* m = real ? MountAt(mounts, *real) : nullptr;
    d.mountPoint = m != nullptr;
    if (!m) return d;
    const std::string device = DeviceOf(*m, probe);
    const MountClass c = KindClass(*m, device, probe);
    if (letter > 'b' && c != MountClass::Hidden) d.kind = KindOf(c);
    Describe(d, *m, device, c, probe);
    return d;
}

// ---------------------------------------------------------------- the process's table

struct TableState {
    std::mutex mutex;
    bool built = false;
    std::vector<Drive> drives;
    // Each drive's directory with its symlinks resolved once, at build time: resolving
    // on every call would touch every drive, and hang on a network share gone dead.
    std::vector<std::string> realDirs;
};

TableState& State() {
    static TableState state;
    return state;
}

struct Table {
    std::vector<Drive> drives;
    std::vector<std::string> realDirs;
};

Table BuildTable() {
    Table table;
    const char* spec = std::getenv("MORCELOR_DRIVES");
    if (spec && *spec) {
        try {
            table.drives = DrivesFromSpec(spec);
            // A drive with a reader has no directory of its own: it is looked up at each use.
            for (const auto& d : table.drives)
                table.realDirs.push_back(d.reader.empty() ? CanonicalPath(d.directory) : "");
            return table;
        } catch (const std::invalid_argument& e) {
            // No window exists yet; the system's drives keep the program usable.
            std::fprintf(stderr, "morcelor: %s Lecteurs du système utilisés.\n", e.what());
        }
    }
    // Mount points in mountinfo are already free of symlinks.
    table.drives = DrivesFromMounts(CurrentMounts(), SystemProbe::Live());
    for (const auto& d : table.drives) table.realDirs.push_back(d.reader.empty() ? d.directory : "");
    return table;
}

void Install(TableState& s, Table table) {
    s.drives = std::move(table.drives);
    s.realDirs = std::move(table.realDirs);
    s.built = true;
}

std::string LowerText(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

bool HasDriveLetter(const std::string& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           static_cast<unsigned char>(path[0]) < 0x80;
}

}  // namespace

// ---------------------------------------------------------------- mountinfo

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    for (const auto& line : SplitOn(text, '\n')) {
        std::vector<std::string> f;
        for (auto& field : SplitOn(line, ' '))
            if (!field.empty()) f.push_back(std::move(field));
        // id parent dev root point options [optional...] - type source superoptions
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
        MountEntry m;
        const auto toInt = [](const std::string& s, int& v) {
            return std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc();
        };
        if (!toInt(f[0], m.id) || !toInt(f[1], m.parent)) continue;
        m.devNumbers = f[2];
        m.root = DecodeOctalEscapes(f[3]);
        m.mountPoint = DecodeOctalEscapes(f[4]);
        m.options = f[5];
        m.fsType = DecodeOctalEscapes(dash[1]);
        m.source = DecodeOctalEscapes(dash[2]);
        m.superOptions = dash - f.begin() + 3 < static_cast<long>(f.size()) ? dash[3] : "";
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// ---------------------------------------------------------------- probe

SystemProbe SystemProbe::Live() {
    SystemProbe probe;
    probe.readFile = [](const std::string& path) { return ReadWholeFile(path); };
    probe.realPath = [](const std::string& path) { return RealPath(path).value_or(path); };
    probe.labelOf = [](const std::string& device) -> std::string {
        const auto target = RealPath(device);
        if (!target) return "";
        const std::string dir = "/dev/disk/by-label";
        DIR* d = ::opendir(dir.c_str());
        if (!d) return "";
        std::string label;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (RealPath(dir + "/" + name) == target) {
                label = DecodeHexEscapes(name);
                break;
            }
        }
        ::closedir(d);
        return label;
    };
    probe.listDir = [](const std::string& path) {
        std::vector<std::string> names;
        DIR* d = ::opendir(path.c_str());
        if (!d) return names;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    };
    // Without O_NONBLOCK: a floppy drive only looks for a disk on a blocking open.
    probe.openError = [](const std::string& device) {
        int fd;
        do fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    };
    return probe;
}

// ---------------------------------------------------------------- building tables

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

std::vector<Drive> DrivesFromSpec(const std::string& spec) {
    return DrivesFromSpec(spec, CurrentMounts(), SystemProbe::Live());
}

std::vector<Drive> DrivesFromSpec(const std::string& spec, const std::vector<MountEntry>& mounts,
                                  const SystemProbe& probe) {
    std::vector<Drive> drives;
    for (const auto& raw : SplitOn(spec, ';')) {
        const std::string entry = Trim(raw);
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) BadEntry(entry, "« lettre=répertoire » attendu");
        const std::string letterText = Trim(std::string_view(entry).substr(0, eq));
        const std::string directory = Trim(std::string_view(entry).substr(eq + 1));
        if (letterText.size() != 1 || !std::isalpha(static_cast<unsigned char>(letterText[0])) ||
            static_cast<unsigned char>(letterText[0]) >= 0x80)
            BadEntry(entry, "une seule lettre de a à z attendue avant « = »");
        if (directory.empty() || directory[0] != '/')
            BadEntry(entry, "le répertoire doit être un chemin absolu");
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letterText[0])));
        if (std::any_of(drives.begin(), drives.end(), [&](const Drive& d) { return d.letter == letter; }))
            BadEntry(entry, "lettre déjà attribuée");
        const std::string path = WithoutTrailingSlashes(directory);
        drives.push_back(NamesDevice(path) ? DeviceDrive(letter, path, mounts, probe)
                                           : SpecDrive(letter, path, mounts, probe));
    }
    std::sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
    return drives;
}

// ---------------------------------------------------------------- DriveTable

// A worker may ask for the table after the GUI built it: the build runs under the lock.
// Rebuild replaces the table in place; it is only called when no other thread uses it.
const std::vector<Drive>& DriveTable::Current() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.built) Install(s, BuildTable());
    return s.drives;
}

void DriveTable::Rebuild() {
    Table table = BuildTable();
    auto& s = State();
    std::lock_guard lock(s.mutex);
    Install(s, std::move(table));
}

const Drive* DriveTable::Find(char letter) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    for (const auto& d : Current())
        if (d.letter == lower) return &d;
    return nullptr;
}

bool DriveTable::HoldsOtherDrives(char letter) {
    Current();   // built
    const auto& s = State();
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    std::string own;
    bool found = false;
    for (std::size_t i = 0; i < s.drives.size(); ++i)
        if (s.drives[i].letter == lower) { own = s.realDirs[i]; found = true; }
    // A removable medium holds no other drive; a directory may, and the root holds any
    // medium mounted below it.
    if (!found || own.empty()) return false;
    if (own == "/") return true;
    for (std::size_t i = 0; i < s.drives.size(); ++i)
        if (s.drives[i].letter != lower && !s.realDirs[i].empty() && IsUnder(s.realDirs[i], own)) return true;
    return false;
}

char DriveTable::DriveOfPath(const std::string& path) {
    const auto resolved = ResolveDrivePath(path);
    if (!resolved) return 0;
    const std::string target = CanonicalPath(*resolved);
    Current();   // built
    const auto& s = State();
    // Drives with a reader are where their medium is now (never mounted from here). Only
    // the mounts matter: no device is opened, which would spin a floppy drive at each call.
    std::optional<std::vector<MountEntry>> mounts;
    auto probe = SystemProbe::Live();
    probe.openError = nullptr;
    char best = 0;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < s.drives.size(); ++i) {
        std::string dir = s.realDirs[i];
        if (!s.drives[i].reader.empty()) {
            if (!mounts) mounts = CurrentMounts();
            const MediumPlace place = FindMedium(s.drives[i].reader, *mounts, probe);
            if (place.state != MediumState::Mounted) continue;
            dir = place.directory;
        }
        if (IsUnder(target, dir) && (best == 0 || dir.size() > bestLength)) {
            best = s.drives[i].letter;
            bestLength = dir.size();
        }
    }
    return best;
}

// ---------------------------------------------------------------- paths and readiness

std::string DriveDisplayText(const Drive& drive) {
    std::string text = LowerText(std::string(1, drive.letter)) + ":";
    switch (drive.kind) {
        case DriveKind::Fixed:
        case DriveKind::CDRom:
        case DriveKind::Ram:
            if (!drive.label.empty()) text += " [" + LowerText(drive.label) + "]";
            break;
        case DriveKind::Network:
            if (!drive.remote.empty()) text += " " + LowerText(drive.remote);
            break;
        case DriveKind::Removable: break;
    }
    return text;
}

std::optional<std::string> ResolveDrivePath(const std::string& path) {
    if (!HasDriveLetter(path)) return path;
    const Drive* drive = DriveTable::Find(path[0]);
    if (!drive) return std::nullopt;
    const auto dir = drive->reader.empty() ? std::optional(drive->directory) : DriveDirectory(*drive);
    if (!dir || dir->empty()) return std::nullopt;
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    rest.erase(0, rest.find_first_not_of('/'));   // "a:\x", "a:/x" and "a:x" all name <dir>/x
    if (rest.empty()) return *dir;
    return *dir + (dir->back() == '/' ? "" : "/") + rest;
}

namespace {

// Whether a directory is the root of a mount, from the kernel alone (no mount table to
// read on every file operation); nullopt where the kernel cannot tell.
std::optional<bool> IsMountRoot(const std::string& dir) {
    struct statx st {};
    if (statx(AT_FDCWD, dir.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return std::nullopt;
    if (!(st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return std::nullopt;
    return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

bool DriveReady(const Drive& drive) {
    if (!drive.reader.empty()) {
        const auto dir = DriveDirectory(drive);
        return dir && IsDirectory(*dir);
    }
    if (!IsDirectory(drive.directory)) return false;
    if (!drive.mountPoint) return true;
    // Asked afresh on each call: the disk may have been changed since the last one.
    if (const auto root = IsMountRoot(drive.directory)) return *root;
    const auto real = RealPath(drive.directory);
    return real && MountAt(CurrentMounts(), *real) != nullptr;
}
