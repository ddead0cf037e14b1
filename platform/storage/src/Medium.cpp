// The medium in a drive with a reader: where it is mounted now, and mounting it through
// UDisks2 when it is in but not mounted.
#include <storage/Medium.h>

#include <storage/BlockDevices.h>
#include <storage/Paths.h>
#include <storage/SystemPlaces.h>
#include <storage/UDisks.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace storage {

MediumPlace FindMedium(const std::string& reader, const std::vector<MountEntry>& mounts, const SystemProbe& probe) {
    MediumPlace place;
    const std::string device = RealDevice(reader, probe);
    const std::string name = BaseName(device);
    if (!StartsWith(device, "/dev/") || DevNumbersOf(name, probe).empty()) return place;   // unplugged

    const std::vector<std::string> parts = PartitionsOf(name, probe);
    std::vector<std::string> names{name};
    names.insert(names.end(), parts.begin(), parts.end());
    std::vector<MountEntry> found = MountsOf(names, mounts, probe);
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const MountEntry& m) { return HoldsSystemVolume(m.mountPoint); }),
                found.end());
    if (!found.empty()) {
        // The medium's whole file system rather than a bind mount of one of its folders.
        auto best = std::find_if(found.begin(), found.end(), [](const MountEntry& m) { return m.root == "/"; });
        if (best == found.end()) best = found.begin();
        place.state = MediumState::Mounted;
        place.directory = best->mountPoint;
        // The reader's own name for it: the source may be "/dev/root" or a link.
        const std::string source = DeviceOf(*best, probe);
        for (const auto& n : names)
            if ("/dev/" + n == source || DevNumbersOf(n, probe) == best->devNumbers) place.volume = "/dev/" + n;
        return place;
    }

    // An empty card reader or loop device has size 0; a floppy drive keeps its size and
    // says on open that it holds no disk.
    place.state = MediumState::NoMedium;
    if (Trim(probe.readFile ? probe.readFile("/sys/class/block/" + name + "/size").value_or("") : "") == "0")
        return place;
    if (probe.openError) {
        const int err = probe.openError(device);
        if (err == ENOMEDIUM || err == ENXIO) return place;
    }
    place.state = MediumState::NotMounted;
    // A volume mounted at a place of the system is not the user's to mount again.
    for (const auto& volume : parts.empty() ? std::vector<std::string>{name} : parts)
        if (MountsOf({volume}, mounts, probe).empty()) place.volumes.push_back("/dev/" + volume);
    return place;
}

namespace {

struct OwnMounts {
    std::mutex mutex;
    std::set<std::string> points;
};

// Mounts the layer made itself, with what it takes to make them again.
struct OwnMount {
    std::string device;
    std::string type;
};
struct OwnMountTable {
    std::mutex mutex;
    std::map<std::string, OwnMount> points;
};

OwnMountTable& Own() {
    static OwnMountTable own;
    return own;
}

std::optional<OwnMount> FindOwnMount(const std::string& mountPoint) {
    auto& own = Own();
    std::lock_guard lock(own.mutex);
    const auto it = own.points.find(mountPoint);
    if (it == own.points.end()) return std::nullopt;
    return it->second;
}

// Mounts this program asked UDisks2 for: its own to mount again before a read-back.
OwnMounts& AskedFor() {
    static OwnMounts asked;
    return asked;
}

bool IsIn(OwnMounts& set, const std::string& mountPoint) {
    std::lock_guard lock(set.mutex);
    return set.points.count(mountPoint) > 0;
}

std::optional<OwnMount> TakeOwnMount(const std::string& mountPoint) {
    auto& own = Own();
    std::lock_guard lock(own.mutex);
    const auto it = own.points.find(mountPoint);
    if (it == own.points.end()) return std::nullopt;
    OwnMount m = it->second;
    own.points.erase(it);
    return m;
}

}  // namespace

std::optional<std::string> MediumDirectory(const std::string& reader, bool mount) {
    const SystemProbe probe = SystemProbe::Live();
    MediumPlace place = FindMedium(reader, CurrentMounts(), probe);
    if (place.state == MediumState::Mounted) return place.directory;
    if (place.state != MediumState::NotMounted || !mount || place.volumes.empty()) return std::nullopt;

    // One mount at a time: two threads would ask the user twice for a password.
    static std::mutex mounting;
    std::lock_guard lock(mounting);
    place = FindMedium(reader, CurrentMounts(), probe);
    if (place.state == MediumState::Mounted) return place.directory;
    if (place.state != MediumState::NotMounted) return std::nullopt;
    for (const auto& volume : place.volumes) {
        const udisks::Reply r = udisks::MountDevice(volume);
        if (r.ok || r.unreachable) break;   // without UDisks2 the drive is just not ready
    }
    place = FindMedium(reader, CurrentMounts(), probe);
    if (place.state == MediumState::Mounted) {
        std::lock_guard asked(AskedFor().mutex);
        AskedFor().points.insert(place.directory);
        return place.directory;
    }
    return std::nullopt;
}

void NoteOwnMount(const std::string& mountPoint, const std::string& device, const std::string& type) {
    auto& own = Own();
    std::lock_guard lock(own.mutex);
    own.points[mountPoint] = OwnMount{device, type};
}

MediumRelease ReleaseMedium(const Drive& drive) {
    if (drive.reader.empty() || drive.kind != DriveKind::Removable) return MediumRelease::NotRemovable;
    const SystemProbe probe = SystemProbe::Live();
    const MediumPlace place = FindMedium(drive.reader, CurrentMounts(), probe);
    if (place.state != MediumState::Mounted) return MediumRelease::NotMounted;
    // The data is on the medium even when the unmount is refused.
    const int fd = ::open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool flushed = fd >= 0;
    if (fd >= 0) {
        flushed = ::syncfs(fd) == 0;
        ::close(fd);
    }
    bool tried = true;
    if (const auto own = TakeOwnMount(place.directory)) {
        if (::umount2(place.directory.c_str(), 0) != 0) NoteOwnMount(place.directory, own->device, own->type);
    } else {
        const udisks::Reply object = place.volume.empty() ? udisks::Reply{} : udisks::BlockObject(place.volume);
        tried = object.ok;
        if (object.ok) udisks::Unmount(object.value);
    }
    if (!flushed) return MediumRelease::FlushFailed;
    // Mounted by hand, with no UDisks2 to ask: its owner unmounts it, as before the split.
    if (!tried) return MediumRelease::Unmanaged;
    const MediumPlace after = FindMedium(drive.reader, CurrentMounts(), probe);
    return after.state == MediumState::Mounted ? MediumRelease::Kept : MediumRelease::Released;
}

bool RemountMedium(const Drive& drive) {
    if (drive.reader.empty() || drive.kind != DriveKind::Removable) return true;
    const MediumPlace place = FindMedium(drive.reader, CurrentMounts(), SystemProbe::Live());
    if (place.state != MediumState::Mounted) return true;
    // A medium the desktop or the user mounted stays where they put it.
    const std::optional<OwnMount> own = FindOwnMount(place.directory);
    if (!own && !IsIn(AskedFor(), place.directory)) return true;
    {
        std::lock_guard asked(AskedFor().mutex);
        AskedFor().points.erase(place.directory);
    }
    const MediumRelease released = ReleaseMedium(drive);
    if (released != MediumRelease::Released) return false;
    if (!own) return MediumDirectory(drive.reader, true).has_value();
    // Made without UDisks2: made again the same way, at the same place.
    if (::mount(own->device.c_str(), place.directory.c_str(), own->type.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0)
        return false;
    NoteOwnMount(place.directory, own->device, own->type);
    return true;
}

}  // namespace storage
