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

// What stays the same for a drive root while its media change, as keys of its writer
// lock: its reader's device, its folder on the file system behind it (device and inode),
// the folder's path. Two roots that share a key are one place. nullopt for an unknown
// drive. Called from any thread.
using DriveIdentifier = std::function<std::optional<std::vector<std::string>>(const std::string& root)>;

// Without one, a drive root is its own identity.
void InstallDriveIdentifier(DriveIdentifier identifier);

}  // namespace platform_detail
