// Drive-letter paths resolved through the resolver the storage part installs, the
// releaser of media, and the layer's error rules for a path.
#include <runtime/DrivePaths.h>

#include <platform/WinBase.h>

#include "PathForIo.h"

#include <cctype>
#include <cerrno>
#include <mutex>

#include <sys/stat.h>

namespace platform_detail {

namespace {

// Sets the thread's last error and yields the empty result together, so a refusal in PathForIo is
// a single return.
std::optional<std::string> NoPath(DWORD code) {
    SetLastError(code);
    return std::nullopt;
}

// std::isalpha follows the C locale and may accept bytes above 0x7F; the range test keeps drive
// letters to A-Z and a-z.
bool IsAsciiLetter(char c) { return static_cast<unsigned char>(c) < 0x80 && std::isalpha(static_cast<unsigned char>(c)); }

}  // namespace

// Works on the text alone: "a" gives ".", "/a" gives "/", "/a/b" gives "/a".
std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}


DWORD PathError(int err, const std::string& path) {
    if (err == EINVAL || err == ENAMETOOLONG) return ERROR_INVALID_NAME;
    if (err == ENOENT) {
        // Windows tells a missing directory from a missing file.
        struct stat st {};
        // With "/a/b" and ENOENT, a missing "/a", or an "/a" that is no directory, ends here; if
        // "/a" is a directory, the general errno mapping decides.
        if (::stat(ParentOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
    return ErrorFromErrno(err);
}

void SetPathError(int err, const std::string& path, const char* operation) {
    SetSystemError(err, PathError(err, path), path, operation);
}

namespace {

// Guards all four installed callables below, not just the resolver.
std::mutex gResolverMutex;
DrivePathResolver gResolver;

}  // namespace

bool HasDriveLetter(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0]);
}

void InstallDrivePathResolver(DrivePathResolver resolver) {
    std::lock_guard lock(gResolverMutex);
    gResolver = std::move(resolver);
}

namespace {
DriveReleaser gReleaser;   // under gResolverMutex
}  // namespace

void InstallDriveReleaser(DriveReleaser releaser) {
    std::lock_guard lock(gResolverMutex);
    gReleaser = std::move(releaser);
}

std::optional<std::string> PathForIo(const AnsiString& name) {
    if (name.empty()) return NoPath(ERROR_PATH_NOT_FOUND);
    // A C call would stop at the embedded NUL and act on a shorter name than the one given.
    if (name.find('\0') != std::string::npos) return NoPath(ERROR_INVALID_NAME);
    DrivePathResolver resolver;
    {
        std::lock_guard lock(gResolverMutex);
        // Copied under the mutex and called after its release: a resolver that installs or fetches
        // one of these callables would otherwise lock the same non-recursive mutex twice.
        resolver = gResolver;
    }
    // Until a resolver is installed, "C:/x" is refused while a name without a drive letter passes
    // through unchanged.
    if (!resolver) return HasDriveLetter(name) ? NoPath(ERROR_PATH_NOT_FOUND) : std::optional(name);
    ResolvedPath resolved = resolver(name);
    // A resolver that gives neither path nor error code still leaves a nonzero last error.
    if (!resolved.path) return NoPath(resolved.error ? resolved.error : ERROR_PATH_NOT_FOUND);
    // A held drive's medium is locked before anything on it is touched.
    if (HasDriveLetter(name))
        if (const DWORD refused = HoldMediumLock(name)) return NoPath(refused);
    return resolved.path;
}

namespace {
DriveRemounter gRemounter;     // under gResolverMutex
DriveIdentifier gIdentifier;   // under gResolverMutex
}  // namespace

void InstallDriveIdentifier(DriveIdentifier identifier) {
    std::lock_guard lock(gResolverMutex);
    gIdentifier = std::move(identifier);
}

// Hands out a copy, empty if none was installed, to be called without the mutex; a later install
// does not change it.
DriveIdentifier CurrentDriveIdentifier() {
    std::lock_guard lock(gResolverMutex);
    return gIdentifier;
}

void InstallDriveRemounter(DriveRemounter remounter) {
    std::lock_guard lock(gResolverMutex);
    gRemounter = std::move(remounter);
}

DriveRemounter CurrentDriveRemounter() {
    std::lock_guard lock(gResolverMutex);
    return gRemounter;
}

DriveReleaser CurrentDriveReleaser() {
    std::lock_guard lock(gResolverMutex);
    return gReleaser;
}

}  // namespace platform_detail
