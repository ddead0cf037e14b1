// The live system behind a SystemProbe: sysfs, /dev and udev's label links.
#include <storage/SystemProbe.h>

#include <storage/MountTable.h>
#include <storage/Paths.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace storage {
namespace {

// Builds a SystemProbe whose functions ask the running system, so that code taking a probe needs
// no system calls of its own. The functions hold no state and look afresh on each call. To find a
// label, labelOf walks udev's links until one resolves to the same node as the device, then
// decodes that link's name with DecodeHexEscapes and HexValue.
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
            // "\x41" gives 4 * 16 + 1 = 65, the letter 'A'.
            out += static_cast<char>(HexValue(s[i + 2]) * 16 + HexValue(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

SystemProbe SystemProbe::Live() {
    SystemProbe probe;
    probe.readFile = [](const std::string& path) { return ReadWholeFile(path); };
    // A path that cannot be resolved comes back unchanged, so the caller gets no sign of the
    // failure.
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
            // Both sides are fully resolved, so `device` may itself be a link. A dangling label
            // link resolves to no value and cannot equal the target.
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
        // readdir promises no order; sorting makes the result repeatable. The order is by
        // characters, so "sda10" comes before "sda2".
        std::sort(names.begin(), names.end());
        return names;
    };
    // Without O_NONBLOCK: a floppy drive only looks for a disk on a blocking open.
    probe.openError = [](const std::string& device) {
        int fd;
        do fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        // errno is taken right after the failed open, before another call can change it.
        // FindMedium reads ENOMEDIUM and ENXIO from it as an empty drive.
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    };
    return probe;
}

}  // namespace storage
