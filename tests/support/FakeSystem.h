// A system seen through maps, for the drive table's and the media tests: sysfs and /proc
// files, symlinks, volume labels and what opening a device answers.
#pragma once

#include <storage/SystemProbe.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct FakeSystem {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
    std::map<std::string, std::string> labels;
    std::map<std::string, int> openErrors;   // device -> errno; 0 when not listed

    // A directory lists the next component of every file and link below it.
    std::vector<std::string> List(const std::string& dir) const {
        std::set<std::string> names;
        const std::string prefix = dir + "/";
        const auto collect = [&](const std::string& path) {
            if (path.compare(0, prefix.size(), prefix) != 0) return;
            const std::string rest = path.substr(prefix.size());
            names.insert(rest.substr(0, rest.find('/')));
        };
        for (const auto& [path, text] : files) collect(path);
        for (const auto& [path, target] : links) collect(path);
        return {names.begin(), names.end()};
    }

    storage::SystemProbe Probe() const {
        storage::SystemProbe probe;
        probe.readFile = [this](const std::string& path) -> std::optional<std::string> {
            const auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
        probe.realPath = [this](const std::string& path) {
            const auto it = links.find(path);
            return it == links.end() ? path : it->second;
        };
        probe.labelOf = [this](const std::string& device) {
            const auto it = labels.find(device);
            return it == labels.end() ? std::string() : it->second;
        };
        probe.listDir = [this](const std::string& dir) { return List(dir); };
        probe.openError = [this](const std::string& device) {
            const auto it = openErrors.find(device);
            return it == openErrors.end() ? 0 : it->second;
        };
        return probe;
    }

    // A block device as sysfs shows it: a disk ("sdb") or a partition ("sdb1" of "sdb").
    void Disk(const std::string& name, const std::string& numbers, const std::string& sectors,
              const char* removable = "0") {
        files["/sys/block/" + name + "/removable"] = std::string(removable) + "\n";
        files["/sys/class/block/" + name + "/dev"] = numbers + "\n";
        files["/sys/class/block/" + name + "/size"] = sectors + "\n";
    }
    void Partition(const std::string& disk, const std::string& name, const std::string& numbers,
                   const std::string& sectors, int number) {
        files["/sys/block/" + disk + "/" + name + "/partition"] = std::to_string(number) + "\n";
        files["/sys/class/block/" + name + "/partition"] = std::to_string(number) + "\n";
        files["/sys/class/block/" + name + "/dev"] = numbers + "\n";
        files["/sys/class/block/" + name + "/size"] = sectors + "\n";
    }
};
