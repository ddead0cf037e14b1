// Drive-letter paths ("a:\rapport.doc.001") name files on drives, which only the storage
// part knows; the run-time's file functions ask the resolver installed at start-up.
#pragma once

#include <platform/Types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform_detail {

// A program path turned into a system path, or the Win32 error that explains why not
// (ERROR_NOT_READY when the disk is out: nothing may be created on the bare directory).
struct ResolvedPath {
    std::optional<std::string> path;
    DWORD error = 0;
};

// Whether a path starts with a drive letter and a colon ("a:\x", "C:y").
bool HasDriveLetter(std::string_view path);

// Takes a non-empty name without NUL bytes. Called from any thread.
using DrivePathResolver = std::function<ResolvedPath(const std::string& name)>;

// Without a resolver, paths pass as they are and a drive letter is unknown.
void InstallDrivePathResolver(DrivePathResolver resolver);

// Lets the medium of a drive root ("a:\") go once what was written is on it; true when
// it may now be pulled out. Called from any thread.
using DriveReleaser = std::function<bool(const std::string& root)>;

// Without a releaser, FlushDrive does nothing.
void InstallDriveReleaser(DriveReleaser releaser);

// Mounts the medium of a drive root again where the layer mounted it, so that reads
// come from the medium; true when done or not needed. Called from any thread.
using DriveRemounter = std::function<bool(const std::string& root)>;

// Without a remounter, RemountDrive does nothing.
void InstallDriveRemounter(DriveRemounter remounter);

// What a drive root stands for, for its writer lock: `keys`, what stays the same while
// its media change (its reader's device, its folder's path and the folder as an object
// on its file system), two roots that share a key being one place; `folder`, where the
// medium is reached now (empty when none is); `mediaChange`, a drive whose media come
// and go (a reader, a folder where they are mounted in turn): its medium is locked
// when used, not before. Called from any thread.
struct DrivePlace {
    std::vector<std::string> keys;
    std::string folder;
    bool mediaChange = false;
};
// nullopt for an unknown drive.
using DriveIdentifier = std::function<std::optional<DrivePlace>(const std::string& root)>;

// Lets go of the medium locks that this thread took (its next use of the drive takes
// them again): a thread about to wait for the user, who may take the medium out.
void LetThisThreadsMediumLocksGo();

// Without one, a drive root is its own identity.
void InstallDriveIdentifier(DriveIdentifier identifier);

}  // namespace platform_detail
