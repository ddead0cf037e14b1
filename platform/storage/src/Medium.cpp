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

}  // namespace storage
