// Disks for the platform tests: a tmpfs mounted on and off a scratch directory plays a
// disk put into and taken out of a drive; DriveMapSetting points the drive table at it.
#pragma once

#include <storage/DriveTable.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <sys/mount.h>
#include <unistd.h>

class ScratchDisk {
public:
    // Makes <tmp>/morcelor-XXXXXX/disk, the drive's directory, with nothing mounted.
    explicit ScratchDisk(std::string options = "size=1m") : options_(std::move(options)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "morcelor-XXXXXX").string();
        if (::mkdtemp(pattern.data())) base_ = pattern;
        if (!base_.empty()) std::filesystem::create_directory(Dir());
    }
    ~ScratchDisk() {
        while (mounted_ > 0) Unmount();
        std::error_code ignored;
        if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    }
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;

    const std::string& Base() const { return base_; }
    std::string Dir() const { return base_ + "/disk"; }

    // Puts a fresh, empty disk in. False (errno set) when the system refuses the mount.
    bool Mount() {
        if (::mount("morcelor-test", Dir().c_str(), "tmpfs", 0, options_.c_str()) != 0) return false;
        ++mounted_;
        return true;
    }
    // Takes the disk out. Fails (EBUSY) while a file on it is open: a leak to report.
    bool Unmount() {
        if (::umount2(Dir().c_str(), 0) != 0) {
            ::umount2(Dir().c_str(), MNT_DETACH);
            --mounted_;
            return false;
        }
        --mounted_;
        return true;
    }

    // Tests that mount need root and a system that lets them mount.
    static bool CanMount() {
        if (::geteuid() != 0) return false;
        ScratchDisk probe;
        return probe.Mount();
    }

private:
    std::string options_;
    std::string base_;
    int mounted_ = 0;
};

// Sets MORCELOR_DRIVES, from which the drive table is built at once; puts it back when destroyed.
class DriveMapSetting {
public:
    explicit DriveMapSetting(const std::string& map) {
        if (const char* old = std::getenv("MORCELOR_DRIVES")) old_ = old;
        ::setenv("MORCELOR_DRIVES", map.c_str(), 1);
        storage::DriveTable::Current();   // now, with the mounts as they are
    }
    ~DriveMapSetting() {
        if (old_) ::setenv("MORCELOR_DRIVES", old_->c_str(), 1);
        else ::unsetenv("MORCELOR_DRIVES");
    }
    DriveMapSetting(const DriveMapSetting&) = delete;
    DriveMapSetting& operator=(const DriveMapSetting&) = delete;

private:
    std::optional<std::string> old_;
};
