// What drive discovery needs to know of the system beyond the mounts (sysfs, labels);
// tests hand in a probe of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace storage {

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

}  // namespace storage
