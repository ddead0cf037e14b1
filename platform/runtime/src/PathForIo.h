// Turning a program path into a system path for I/O, with the layer's error rules
// (layer-internal).
#pragma once

#include <platform/Types.h>
#include <runtime/DrivePaths.h>

#include <optional>
#include <string>

namespace platform_detail {

// Resolves `name` through the drive table and checks that its drive is ready.
// On failure sets the last error (ERROR_PATH_NOT_FOUND for an unknown drive letter or
// an empty name, ERROR_INVALID_NAME for an embedded NUL, ERROR_NOT_READY when the disk
// is out) and returns nullopt: nothing may then be created on the bare directory.
std::optional<std::string> PathForIo(const AnsiString& name);

// ErrorFromErrno for a call that took `path`: EINVAL and ENAMETOOLONG mean a bad name,
// and ENOENT means a missing directory (ERROR_PATH_NOT_FOUND) when the parent is missing.
DWORD PathError(int err, const std::string& path);

// Sets the last error from errno for a call that took `path`, and keeps the system's own
// error with it (GetLastSystemError); `operation` in French words ("l'ouverture").
void SetPathError(int err, const std::string& path, const char* operation = nullptr);
// The same with the code already worked out; `path` may be empty.
void SetSystemError(int err, DWORD code, const std::string& path, const char* operation);

// The directory part of a system path: "." for a bare name, "/" for a file at the root.
std::string ParentOf(const std::string& path);

// The releaser FlushDrive hands a drive root to; empty when none is installed.
DriveReleaser CurrentDriveReleaser();
DriveRemounter CurrentDriveRemounter();
DriveIdentifier CurrentDriveIdentifier();

// For a drive path of this process's held drive: its medium's lock taken, or kept when
// it is the same medium. 0 when the path may be used, else why not (ERROR_DRIVE_LOCKED:
// another split writes to that medium).
DWORD HoldMediumLock(const std::string& name);
// Lets go of the medium lock of `root`'s drive before its medium is unmounted: an open
// lock file would keep it mounted.
void LetMediumLockGo(const std::string& root);

}  // namespace platform_detail
