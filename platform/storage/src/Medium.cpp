// The medium in a drive with a reader: where it is mounted now, and mounting it through
// UDisks2 when it is in but not mounted.
#include <storage/Medium.h>

#include <storage/BlockDevices.h>
#include <storage/Paths.h>
#include <storage/SystemPlaces.h>
#include <storage/UDisks.h>

#include <algorithm>
#include <cerrno>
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
    if (place.state == MediumState::Mounted) return place.directory;
    return std::nullopt;
}

namespace {

struct OwnMounts {
    std::mutex mutex;
    std::set<std::string> points;
};

OwnMounts& Own() {
    static OwnMounts own;
    return own;
}

bool TakeOwnMount(const std::string& mountPoint) {
    auto& own = Own();
    std::lock_guard lock(own.mutex);
    return own.points.erase(mountPoint) > 0;
}

}  // namespace

void NoteOwnMount(const std::string& mountPoint) {
    auto& own = Own();
    std::lock_guard lock(own.mutex);
    own.points.insert(mountPoint);
}

MediumRelease ReleaseMedium(const Drive& drive) {
    if (drive.reader.empty() || drive.kind != DriveKind::Removable) return MediumRelease::NotRemovable;
    const SystemProbe probe = SystemProbe::Live();
    const MediumPlace place = FindMedium(drive.reader, CurrentMounts(), probe);
    if (place.state != MediumState::Mounted) return MediumRelease::NotMounted;
    // The data is on the medium even when the unmount is refused.
    const int fd = ::open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    if (TakeOwnMount(place.directory)) {
        if (::umount2(place.directory.c_str(), 0) != 0) NoteOwnMount(place.directory);
    } else if (!place.volume.empty()) {
        const udisks::Reply object = udisks::BlockObject(place.volume);
        if (object.ok) udisks::Unmount(object.value);
    }
    const MediumPlace after = FindMedium(drive.reader, CurrentMounts(), probe);
    return after.state == MediumState::Mounted ? MediumRelease::Kept : MediumRelease::Released;
}

}  // namespace storage
