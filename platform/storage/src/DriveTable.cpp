// The process's drive table, program paths with drive letters, and drive readiness.
#include <storage/DriveTable.h>

#include <storage/BlockDevices.h>
#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>
#include <storage/Paths.h>

#include <platform/WinBase.h>
#include <runtime/DrivePaths.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace storage {
namespace {

struct Table {
    std::optional<std::string> map;   // the MORCELOR_DRIVES it was built from
    std::vector<Drive> drives;
    // Each drive's directory with its symlinks resolved once, at build time: resolving
    // on every call would touch every drive, and hang on a network share gone dead.
    std::vector<std::string> realDirs;
    // Per drive: its directory has been seen with something mounted on it during this
    // run. The drives stay immutable; workers and the window share these flags.
    std::unique_ptr<std::atomic<bool>[]> seenMounted;
};

std::optional<std::string> DriveMapSetting() {
    const char* map = std::getenv("MORCELOR_DRIVES");
    if (!map || !*map) return std::nullopt;
    return std::string(map);
}

void AddSeenFlags(Table& table) {
    table.seenMounted = std::make_unique<std::atomic<bool>[]>(table.drives.size());
    for (std::size_t i = 0; i < table.drives.size(); ++i) table.seenMounted[i] = table.drives[i].mountPoint;
}

std::shared_ptr<const Table> BuildTable(std::optional<std::string> map) {
    auto table = std::make_shared<Table>();
    table->map = map;
    if (map) {
        try {
            table->drives = DrivesFromDriveMap(*map);
            // A drive with a reader has no directory of its own: it is looked up at each use.
            for (const auto& d : table->drives)
                table->realDirs.push_back(d.reader.empty() ? CanonicalPath(d.directory) : "");
            AddSeenFlags(*table);
            return table;
        } catch (const std::invalid_argument&) {
            // The system's drives keep the program usable; the window tells the user.
            table->drives.clear();
            table->realDirs.clear();
        }
    }
    // Mount points in mountinfo are already free of symlinks.
    table->drives = DrivesFromMounts(CurrentMounts(), SystemProbe::Live());
    for (const auto& d : table->drives) table->realDirs.push_back(d.reader.empty() ? d.directory : "");
    AddSeenFlags(*table);
    return table;
}

struct TableState {
    std::mutex mutex;
    std::shared_ptr<const Table> current;
    // Tables handed out before a change of MORCELOR_DRIVES stay alive: callers hold
    // references into them.
    std::vector<std::shared_ptr<const Table>> retired;
};

TableState& State() {
    static TableState state;
    return state;
}

// The table for the drive map as it is set now. Built outside the lock: a folder on a
// dead share can hold the build, and nothing else should wait on it meanwhile.
const Table& CurrentTable() {
    auto& s = State();
    const auto map = DriveMapSetting();
    {
        std::lock_guard lock(s.mutex);
        if (s.current && s.current->map == map) return *s.current;
    }
    auto built = BuildTable(map);
    std::lock_guard lock(s.mutex);
    if (!s.current || s.current->map != map) {
        if (s.current) s.retired.push_back(s.current);
        s.current = std::move(built);
    }
    return *s.current;
}

struct Waiting {
    std::mutex mutex;
    std::vector<std::string> devices;
    std::vector<std::string> told;   // the last ones the user was told of
    std::function<void(char, const std::vector<std::string>&)> notice;
};

Waiting& WaitingDisks() {
    static Waiting waiting;
    return waiting;
}

// The "seen mounted" flag of a drive of any table handed out, or nullptr.
std::atomic<bool>* SeenMountedFlag(const Drive& drive) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    const auto find = [&drive](const Table& t) -> std::atomic<bool>* {
        if (t.drives.empty() || &drive < t.drives.data() || &drive >= t.drives.data() + t.drives.size()) return nullptr;
        return &t.seenMounted[static_cast<std::size_t>(&drive - t.drives.data())];
    };
    if (s.current)
        if (auto* flag = find(*s.current)) return flag;
    for (const auto& t : s.retired)
        if (auto* flag = find(*t)) return flag;
    return nullptr;
}

using platform_detail::HasDriveLetter;

// Whether a directory is the root of a mount, from the kernel alone (no mount table to
// read on every file operation); nullopt where the kernel cannot tell.
std::optional<bool> IsMountRoot(const std::string& dir) {
    struct statx st {};
    if (statx(AT_FDCWD, dir.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return std::nullopt;
    if (!(st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return std::nullopt;
    return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// A removable drive whose disk has gone while several others were plugged at once: the
// user is told which disks wait, once for each such set.
void TellOfWaitingDisks(char letter) {
    const Drive* drive = DriveTable::Find(letter);
    if (!drive || drive->reader.empty() || drive->namedDevice || drive->kind != DriveKind::Removable) return;
    auto& w = WaitingDisks();
    std::function<void(char, const std::vector<std::string>&)> notice;
    std::vector<std::string> devices;
    {
        std::lock_guard lock(w.mutex);
        if (w.devices.empty() || w.devices == w.told || !w.notice) return;
        w.told = devices = w.devices;
        notice = w.notice;
    }
    notice(drive->letter, devices);
}

// The run-time's view of a program path: resolved, and on a drive that is ready.
platform_detail::ResolvedPath PathForIo(const std::string& name) {
    const auto failed = [](DWORD error) { return platform_detail::ResolvedPath{std::nullopt, error}; };
    const bool lettered = HasDriveLetter(name) && DriveTable::Find(name[0]) != nullptr;
    if (lettered) TellOfWaitingDisks(name[0]);
    auto path = ResolveDrivePath(name);
    // A known drive whose medium is not there (or cannot be mounted): "no disk", so that
    // the same disk is asked for again.
    if (!path) return failed(lettered ? ERROR_NOT_READY : ERROR_PATH_NOT_FOUND);
    // A path under a drive whose disk is out must not reach the bare directory. A path
    // written with a drive letter names its drive, unless others lie inside it.
    const char letter = lettered && !DriveTable::HoldsOtherDrives(name[0]) ? name[0] : DriveTable::DriveOfPath(*path);
    if (letter) {
        const Drive* drive = DriveTable::Find(letter);
        if (drive && !DriveReady(*drive)) return failed(ERROR_NOT_READY);
    }
    return {std::move(path), 0};
}

// FlushDrive: a removable medium is unmounted; a folder or a fixed disk stays as it is
// (what the program wrote there is flushed already).
bool ReleaseDriveOf(const std::string& root) {
    const Drive* drive = HasDriveLetter(root) ? DriveTable::Find(root[0]) : nullptr;
    if (!drive || drive->reader.empty()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    switch (ReleaseMedium(*drive)) {
    case MediumRelease::Released:
    case MediumRelease::NotMounted: return true;
    case MediumRelease::NotRemovable:
    case MediumRelease::Unmanaged: SetLastError(ERROR_NOT_SUPPORTED); return false;
    case MediumRelease::Kept: SetLastError(ERROR_BUSY); return false;
    case MediumRelease::FlushFailed: SetLastError(ERROR_WRITE_FAULT); return false;
    }
    return false;
}

// The folder as an object on its file system: the same under any other name (a link,
// a bind mount, another letter).
std::optional<std::string> FolderKey(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return "folder:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + ":" +
           std::to_string(st.st_ino);
}

std::optional<platform_detail::DrivePlace> DriveLockPlace(const std::string& root) {
    const Drive* drive = HasDriveLetter(root) ? DriveTable::Find(root[0]) : nullptr;
    if (!drive) return std::nullopt;
    platform_detail::DrivePlace place;
    if (!drive->reader.empty()) {
        // The reader stays while its media change; the medium is locked where it is
        // mounted, which may also be another drive's folder.
        struct stat st {};
        if (::stat(drive->reader.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            place.keys.push_back("block:" + std::to_string(major(st.st_rdev)) + ":" +
                                 std::to_string(minor(st.st_rdev)));
        else place.keys.push_back("reader:" + RealPath(drive->reader).value_or(drive->reader));
        place.folder = MediumDirectory(drive->reader, false).value_or("");
        place.mediaChange = true;
        return place;
    }
    // The path too: a folder where disks are mounted in turn is another object with each.
    place.keys.push_back("directory:" + RealPath(drive->directory).value_or(drive->directory));
    if (const auto folder = FolderKey(drive->directory)) place.keys.push_back(*folder);
    // The bare directory of a mount point holds no medium.
    if (DriveReady(*drive)) place.folder = drive->directory;
    place.mediaChange = drive->mountPoint;
    return place;
}

bool RemountDriveOf(const std::string& root) {
    const Drive* drive = HasDriveLetter(root) ? DriveTable::Find(root[0]) : nullptr;
    if (!drive) return true;
    if (RemountMedium(*drive)) return true;
    SetLastError(ERROR_NOT_READY);
    return false;
}

}  // namespace

const std::vector<Drive>& DriveTable::Current() { return CurrentTable().drives; }

bool DriveTable::Refresh() {
    const Table& before = CurrentTable();
    if (before.map) return false;
    const SystemProbe probe = SystemProbe::Live();
    const std::vector<Drive> found = DrivesFromMounts(CurrentMounts(), probe);
    auto& s = State();
    std::lock_guard lock(s.mutex);
    if (s.current.get() != &before) return true;   // another thread has just done it
    DriveChanges changes = MergeDrives(before.drives, found, probe);
    {
        auto& w = WaitingDisks();
        std::lock_guard waitLock(w.mutex);
        w.devices = changes.waiting;
    }
    if (!changes.changed) return false;
    auto table = std::make_shared<Table>();
    table->drives = std::move(changes.drives);
    for (const auto& d : table->drives) table->realDirs.push_back(d.reader.empty() ? d.directory : "");
    AddSeenFlags(*table);
    for (std::size_t i = 0; i < before.drives.size() && i < table->drives.size(); ++i)
        if (before.seenMounted[i].load()) table->seenMounted[i] = true;
    s.retired.push_back(s.current);
    s.current = std::move(table);
    return true;
}

std::vector<std::string> DriveTable::Waiting() {
    auto& w = WaitingDisks();
    std::lock_guard lock(w.mutex);
    return w.devices;
}

void DriveTable::SetWaitingNotice(std::function<void(char, const std::vector<std::string>&)> notice) {
    auto& w = WaitingDisks();
    std::lock_guard lock(w.mutex);
    w.notice = std::move(notice);
}

std::string DriveTable::DriveMapProblem() {
    const auto map = DriveMapSetting();
    return map ? DriveMapProblemOf(*map) : "";
}

const Drive* DriveTable::Find(char letter) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    for (const auto& d : Current())
        if (d.letter == lower) return &d;
    return nullptr;
}

bool DriveTable::HoldsOtherDrives(char letter) {
    const Table& s = CurrentTable();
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
    const Table& s = CurrentTable();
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

std::optional<std::string> DriveDirectory(const Drive& drive, bool mount) {
    if (drive.reader.empty()) return drive.directory;
    return MediumDirectory(drive.reader, mount);
}

std::optional<std::string> ResolveDrivePath(const std::string& path) {
    if (!HasDriveLetter(path)) return path;
    const Drive* drive = DriveTable::Find(path[0]);
    if (!drive) return std::nullopt;
    // A stick unplugged: another one may have been plugged in its place, in another port.
    if (!drive->reader.empty() && !drive->namedDevice && drive->kind == DriveKind::Removable &&
        !IsFloppyDevice(drive->reader) && !ReaderPresent(drive->reader, SystemProbe::Live()) && DriveTable::Refresh())
        drive = DriveTable::Find(path[0]);
    if (!drive) return std::nullopt;
    const auto dir = DriveDirectory(*drive);
    if (!dir || dir->empty()) return std::nullopt;
    std::string rest = path.substr(2);
    // "a:\x", "a:/x" and "a:x" all name <dir>/x. Past the root only '/' separates
    // directories: a '\' is part of a name, as everywhere on this system.
    if (!rest.empty() && rest[0] == '\\') rest[0] = '/';
    rest.erase(0, rest.find_first_not_of('/'));
    if (rest.empty()) return *dir;
    return *dir + (dir->back() == '/' ? "" : "/") + rest;
}

bool DriveReady(const Drive& drive) {
    if (!drive.reader.empty()) {
        const auto dir = DriveDirectory(drive);
        return dir && IsDirectory(*dir);
    }
    if (!IsDirectory(drive.directory)) return false;
    // Asked afresh on each call: the disk may have been changed since the last one.
    bool mounted = false;
    if (const auto root = IsMountRoot(drive.directory)) {
        mounted = *root;
    } else {
        const auto real = RealPath(drive.directory);
        mounted = real && TopMountAt(CurrentMounts(), *real) != nullptr;
    }
    // A directory that held a disk at some time of this run is a drive, even if it was
    // empty when the table was built: once its disk is out, the bare directory is no place
    // for a piece.
    std::atomic<bool>* seen = SeenMountedFlag(drive);
    if (mounted) {
        if (seen) seen->store(true);
        return true;
    }
    return !drive.mountPoint && !(seen && seen->load());
}

void UseDriveTableForPaths() {
    platform_detail::InstallDrivePathResolver(PathForIo);
    platform_detail::InstallDriveReleaser(ReleaseDriveOf);
    platform_detail::InstallDriveRemounter(RemountDriveOf);
    platform_detail::InstallDriveIdentifier(DriveLockPlace);
}

}  // namespace storage
