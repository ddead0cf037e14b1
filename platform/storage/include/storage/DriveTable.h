// The process's drive letters, and the program paths written with them ("a:\x").
#pragma once

#include <storage/Drive.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace storage {

// The process's drive table, built on first use: from the drive map in MORCELOR_DRIVES
// when it is set, otherwise from the system's mounts and removable devices. It is built
// again when MORCELOR_DRIVES changes. A table once handed out stays valid. Building it
// looks at every drive's folder, which a dead share can hold: not on the GUI thread.
class DriveTable {
public:
    static const std::vector<Drive>& Current();
    static const Drive* Find(char letter);   // either case
    // Letter of the drive holding `path` (the longest directory prefix), or 0.
    static char DriveOfPath(const std::string& path);
    // Whether another drive may lie inside this drive's directory, so that a path
    // written with this letter can still land on that other drive.
    static bool HoldsOtherDrives(char letter);
    // Why MORCELOR_DRIVES is not used (a malformed entry, in French), or "". From the
    // text alone: the table need not be built.
    static std::string DriveMapProblem();
    // Takes in the removable disks plugged since the table was built (MergeDrives): true
    // when the table changed. Reads sysfs and the mounts: never on the GUI thread. A
    // table from MORCELOR_DRIVES stays as it is.
    static bool Refresh();
    // Removable disks plugged together while a drive's own disk is gone (see MergeDrives).
    static std::vector<std::string> Waiting();
    // Called (on the thread writing to the drive) when a path on a removable drive whose
    // disk has gone is used while disks wait: the user should leave only one plugged.
    static void SetWaitingNotice(std::function<void(char letter, const std::vector<std::string>& devices)> notice);
};

// The directory where the drive's files are now: a directory drive's own, and for a
// drive with a reader the mount point of the medium in it (see MediumDirectory).
std::optional<std::string> DriveDirectory(const Drive& drive, bool mount = true);

// "a:\x\y" or "a:/x" -> "<directory of a:>/x/y"; other paths are returned as they are.
// For a drive with a reader the directory is where its medium is mounted now (mounted
// first if need be). A drive letter that is not in the table, or a drive with a reader
// and no medium mounted in it, yields nullopt.
std::optional<std::string> ResolveDrivePath(const std::string& path);

// False when the drive's directory was a mount point when the table was built, or has
// been seen as one since, and nothing is mounted there now: the disk has been taken
// out. Nothing is ever written into the bare directory.
// For a drive with a reader: whether its medium is mounted (mounting it if need be).
bool DriveReady(const Drive& drive);

// Makes the run-time's file functions resolve drive letters through this table, and
// refuse a path on a drive whose disk is out.
void UseDriveTableForPaths();

}  // namespace storage
