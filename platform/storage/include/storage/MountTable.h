// The kernel's mount table: /proc/self/mountinfo, parsed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace storage {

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

// Parses the text of a mountinfo file; lines that are not mount entries are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// /proc/self/mountinfo as it is now.
std::vector<MountEntry> CurrentMounts();

// The mount at `dir` on top, when mounts are stacked there; null when none.
const MountEntry* TopMountAt(const std::vector<MountEntry>& mounts, const std::string& dir);

// Whole contents of a (small) file; reads of /proc and /sys may be interrupted.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace storage
