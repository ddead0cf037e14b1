// Disks, partitions and their mounts through sysfs and mountinfo, as the probe shows them.
#include <storage/BlockDevices.h>

#include <storage/Paths.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace storage {

// Falls back to the name as given when the probe cannot resolve paths or answers with an empty
// string, so a non-empty device never comes back empty.
std::string RealDevice(const std::string& device, const SystemProbe& probe) {
    std::string real = probe.realPath ? probe.realPath(device) : device;
    return real.empty() ? device : real;
}

// Sources outside /dev/, such as "tmpfs" or "server:/share", give "", which callers take as a
// mount without a device of its own.
std::string DeviceOf(const MountEntry& m, const SystemProbe& probe) {
    if (!StartsWith(m.source, "/dev/")) return "";
    return RealDevice(m.source, probe);
}

namespace {

// An empty string is refused, so a bare "/dev/fd", "loop" or "sr" without a number does not pass
// for a device.
bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> Read(const SystemProbe& probe, const std::string& path) {
    if (!probe.readFile) return std::nullopt;
    return probe.readFile(path);
}

std::vector<std::string> List(const SystemProbe& probe, const std::string& dir) {
    return probe.listDir ? probe.listDir(dir) : std::vector<std::string>{};
}

// Gives 0 when the partition file is missing or holds no number, because from_chars then leaves n
// untouched.
int PartitionNumber(const std::string& name, const SystemProbe& probe) {
    const std::string text = Trim(Read(probe, "/sys/class/block/" + name + "/partition").value_or(""));
    int n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

}  // namespace

// Only a name with a partition file in sysfs is shortened, so a whole disk such as "nvme0n1" keeps
// its final digit. "sda1" gives "sda"; "mmcblk0p2" loses "2", then the "p" since a digit stands
// before it; "sdp1" stops at "sdp".
std::string DiskOf(const std::string& name, const SystemProbe& probe) {
    if (!Read(probe, "/sys/class/block/" + name + "/partition")) return name;
    std::size_t end = name.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
    // Disks whose name ends in a digit number their partitions after a 'p'.
    if (end >= 2 && end < name.size() && name[end - 1] == 'p' &&
        std::isdigit(static_cast<unsigned char>(name[end - 2])))
        --end;
    return end == 0 ? name : name.substr(0, end);
}

std::vector<std::string> PartitionsOf(const std::string& disk, const SystemProbe& probe) {
    std::vector<std::string> parts;
    // The disk's sysfs directory also lists attributes such as "queue"; the name prefix and the
    // partition file keep only real partitions.
    for (const auto& entry : List(probe, "/sys/block/" + disk))
        if (entry != disk && StartsWith(entry, disk) && Read(probe, "/sys/class/block/" + entry + "/partition"))
            parts.push_back(entry);
    // Ordered by number, not text, so that sda2 comes before sda10.
    std::sort(parts.begin(), parts.end(), [&](const std::string& a, const std::string& b) {
        return PartitionNumber(a, probe) < PartitionNumber(b, probe);
    });
    return parts;
}

// The "major:minor" text without its newline, or "" when sysfs does not know the name;
// ReaderPresent relies on that to tell whether a device is still there.
std::string DevNumbersOf(const std::string& name, const SystemProbe& probe) {
    return Trim(Read(probe, "/sys/class/block/" + name + "/dev").value_or(""));
}

// Follows holders of holders too: with sdb1 under dm-0 under dm-1, asking for sdb1 gives both.
// Seeding `seen` with the name itself keeps it out of the result.
std::vector<std::string> HoldersOf(const std::string& name, const SystemProbe& probe) {
    std::vector<std::string> out;
    std::set<std::string> seen{name};
    std::vector<std::string> todo{name};
    while (!todo.empty()) {
        const std::string next = todo.back();
        todo.pop_back();
        for (const auto& holder : List(probe, "/sys/class/block/" + next + "/holders")) {
            // A holder reached by two paths, such as a RAID over two partitions, is listed and
            // followed once.
            if (!seen.insert(holder).second) continue;
            out.push_back(holder);
            todo.push_back(holder);
        }
    }
    return out;
}

bool IsFloppyDevice(const std::string& device) {
    return StartsWith(device, "/dev/fd") && AllDigits(std::string_view(device).substr(7));
}

bool IsLoopName(const std::string& name) { return StartsWith(name, "loop") && AllDigits(std::string_view(name).substr(4)); }

bool IsCdRomName(const std::string& name) { return StartsWith(name, "sr") && AllDigits(std::string_view(name).substr(2)); }

bool IsRemovableDisk(const std::string& disk, const SystemProbe& probe) {
    if (StartsWith(disk, "mmcblk")) {
        // The boot areas of a soldered eMMC are devices of their own; the eMMC itself
        // says "MMC" where a card in a reader says "SD". SD readers often report removable 0.
        if (disk.find("boot") != std::string::npos || disk.find("rpmb") != std::string::npos) return false;
        // A missing type file counts as "SD", hence as removable.
        return Trim(Read(probe, "/sys/block/" + disk + "/device/type").value_or("SD")) != "MMC";
    }
    const std::string sys = "/sys/block/" + disk;
    if (auto flag = Read(probe, sys + "/removable"); flag && Trim(*flag) == "1") return true;
    // USB hard disks and sticks that report a fixed medium are still unplugged at will.
    return probe.realPath && probe.realPath(sys).find("/usb") != std::string::npos;
}

std::vector<MountEntry> MountsOf(const std::vector<std::string>& names, const std::vector<MountEntry>& mounts,
                                 const SystemProbe& probe, bool visibleOnly) {
    std::set<std::string> devices, numbers;
    for (const auto& name : names) {
        devices.insert("/dev/" + name);
        // Empty numbers are left out, or a name unknown to sysfs would match every mount that has
        // none.
        if (auto n = DevNumbersOf(name, probe); !n.empty()) numbers.insert(n);
    }
    std::vector<MountEntry> out;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const MountEntry& m = mounts[i];
        const std::string device = DeviceOf(m, probe);
        // Either match is enough: the source may name the device differently, and some file
        // systems, btrfs among them, report numbers that are not the device's.
        if (!(devices.count(device) || numbers.count(m.devNumbers))) continue;
        // Later lines are mounted on top of earlier ones.
        const bool hidden = visibleOnly && std::any_of(mounts.begin() + static_cast<long>(i) + 1, mounts.end(),
                                        [&](const MountEntry& later) { return later.mountPoint == m.mountPoint; });
        if (!hidden) out.push_back(m);
    }
    return out;
}

}  // namespace storage
