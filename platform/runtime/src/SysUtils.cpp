// Run-time functions over POSIX: numbers as text, the command line, file handles
// (plain descriptors, so that the worker's I/O needs no toolkit) and fnsplit.
#include <platform/SysUtils.h>

#include <platform/WinBase.h>
#include <runtime/DrivePaths.h>

#include "PathForIo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

namespace {

// ---------------------------------------------------------------- command line

struct CommandLine {
    std::mutex mutex;
    std::vector<std::string> args;
};

CommandLine& Args() {
    static CommandLine commandLine;
    return commandLine;
}

// Full path of the running program, as Windows gives it; argv[0] may be relative.
std::string ProgramPath(const std::string& argv0) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : argv0;
}

// ---------------------------------------------------------------- file helpers

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

// The -1 of a failed handle call, with its last error.
int FailedHandle(DWORD code) {
    SetLastError(code);
    return -1;
}

std::optional<std::string> NoPath(DWORD code) {
    SetLastError(code);
    return std::nullopt;
}

std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int OpenRetrying(const std::string& path, int flags, mode_t perm = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, perm);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) platform_detail::SetPathError(errno, path);
    return fd;
}

void CloseKeepingError(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// flock operation standing for a share mode: Linux has no share modes, and an advisory
// lock keeps a second opener that asks the same off the file.
int LockFor(unsigned mode) {
    switch (mode & 0xF0) {
        case fmShareDenyNone: return 0;
        case fmShareDenyWrite: return LOCK_SH;
        default: return LOCK_EX;   // compat, exclusive, deny read
    }
}

// Takes the lock or closes `fd` and sets the last error.
bool LockOrClose(int fd, int operation) {
    if (operation == 0) return true;
    int rc;
    do rc = ::flock(fd, operation | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    // A file system without locks opens the file unlocked rather than not at all.
    if (errno == ENOLCK || errno == EOPNOTSUPP) return true;
    SetLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno));
    CloseKeepingError(fd);
    return false;
}

// Windows opens no directory as a file: refuse one, closing `fd`.
bool NotDirectoryOrClose(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) SetLastError(ErrorFromErrno(errno));
    else if (S_ISDIR(st.st_mode)) SetLastError(ERROR_ACCESS_DENIED);
    else return true;
    CloseKeepingError(fd);
    return false;
}

// A medium that takes no more bytes: the transfer is short, not failed.
bool IsMediumFull(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

DWORD TransferError(int err, DWORD ioFault) {
    return err == EIO ? ioFault : ErrorFromErrno(err);
}

bool SyncRetrying(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // Pipes, sockets and some special files have nothing to flush.
    if (rc == 0 || errno == EINVAL || errno == EROFS) return true;
    return Fail(TransferError(errno, ERROR_WRITE_FAULT));
}

// ---------------------------------------------------------------- fnsplit

bool IsAsciiLetter(char c) { return static_cast<unsigned char>(c) < 0x80 && std::isalpha(static_cast<unsigned char>(c)); }

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Copies `part` into a buffer of `size` bytes, cut to size - 1 bytes without splitting
// a UTF-8 character in two.
void CopyPart(char* out, std::string_view part, int size) {
    if (!out) return;
    std::size_t n = std::min(part.size(), static_cast<std::size_t>(size - 1));
    if (n < part.size())
        while (n > 0 && (static_cast<unsigned char>(part[n]) & 0xC0) == 0x80) --n;
    part.copy(out, n);
    out[n] = '\0';
}

}  // namespace

// ---------------------------------------------------------------- path resolution

namespace platform_detail {

DWORD PathError(int err, const std::string& path) {
    if (err == EINVAL || err == ENAMETOOLONG) return ERROR_INVALID_NAME;
    if (err == ENOENT) {
        // Windows tells a missing directory from a missing file.
        struct stat st {};
        if (::stat(ParentOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
    return ErrorFromErrno(err);
}

void SetPathError(int err, const std::string& path) { SetLastError(PathError(err, path)); }

namespace {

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
    if (name.find('\0') != std::string::npos) return NoPath(ERROR_INVALID_NAME);
    DrivePathResolver resolver;
    {
        std::lock_guard lock(gResolverMutex);
        resolver = gResolver;
    }
    if (!resolver) return HasDriveLetter(name) ? NoPath(ERROR_PATH_NOT_FOUND) : std::optional(name);
    ResolvedPath resolved = resolver(name);
    if (!resolved.path) return NoPath(resolved.error ? resolved.error : ERROR_PATH_NOT_FOUND);
    return resolved.path;
}

}  // namespace platform_detail

using platform_detail::PathForIo;

// ---------------------------------------------------------------- numbers, command line

AnsiString IntToStr(long long value) { return std::to_string(value); }

AnsiString SysErrorMessage(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS: return "aucune erreur";
    case ERROR_FILE_NOT_FOUND: return "fichier introuvable";
    case ERROR_PATH_NOT_FOUND: return "dossier introuvable";
    case ERROR_ACCESS_DENIED: return "accès refusé";
    case ERROR_INVALID_HANDLE: return "fichier non ouvert";
    case ERROR_NOT_ENOUGH_MEMORY: return "mémoire insuffisante";
    case ERROR_WRITE_PROTECT: return "le disque est protégé en écriture";
    case ERROR_NOT_READY: return "aucun disque n'est prêt dans l'unité";
    case ERROR_WRITE_FAULT: return "le disque n'a pas pu être écrit";
    case ERROR_READ_FAULT: return "le disque n'a pas pu être lu";
    case ERROR_GEN_FAILURE: return "erreur d'entrée-sortie : le disque a été retiré ou il est défectueux";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "le fichier est utilisé par un autre programme";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return "le disque est plein";
    case ERROR_INVALID_PARAMETER: return "opération refusée par le système";
    case ERROR_INVALID_NAME: return "nom de fichier refusé";
    case ERROR_DIRECTORY: return "nom de dossier incorrect";
    case ERROR_FILE_TOO_LARGE: return "fichier trop gros pour ce disque";
    default: return "erreur du système";
    }
}

void SetCommandLine(int argc, char** argv) {
    auto& cl = Args();
    std::lock_guard lock(cl.mutex);
    cl.args.assign(argv, argv + std::max(argc, 0));
}

int ParamCount() {
    auto& cl = Args();
    std::lock_guard lock(cl.mutex);
    return cl.args.empty() ? 0 : static_cast<int>(cl.args.size()) - 1;
}

// The shell has already split the line: a quoted path with blanks is one argument.
AnsiString ParamStr(int index) {
    auto& cl = Args();
    std::lock_guard lock(cl.mutex);
    if (index == 0) return ProgramPath(cl.args.empty() ? "" : cl.args[0]);
    if (index < 0 || index >= static_cast<int>(cl.args.size())) return "";
    return cl.args[static_cast<std::size_t>(index)];
}

// ---------------------------------------------------------------- file handles

int FileOpen(const AnsiString& fileName, unsigned mode) {
    static const int access[] = {O_RDONLY, O_WRONLY, O_RDWR};
    if ((mode & 3) > 2) return FailedHandle(ERROR_INVALID_PARAMETER);
    const auto path = PathForIo(fileName);
    if (!path) return -1;
    // Opened without blocking: a FIFO without a writer would hold the caller forever.
    // Reads then block again as on any file.
    const int fd = OpenRetrying(*path, access[mode & 3] | O_NONBLOCK);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        SetLastError(ErrorFromErrno(errno));
        CloseKeepingError(fd);
        return -1;
    }
    if (!NotDirectoryOrClose(fd) || !LockOrClose(fd, LockFor(mode))) return -1;
    return fd;
}

// Created with share mode 0, as the run-time library's FileCreate: the file is locked
// before it is emptied, so that a file another opener holds is left whole.
int FileCreate(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return -1;
    const int fd = OpenRetrying(*path, O_RDWR | O_CREAT, 0644);
    if (fd < 0 || !LockOrClose(fd, LOCK_EX)) return -1;
    int rc;
    do rc = ::ftruncate(fd, 0);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(errno));
        CloseKeepingError(fd);
        return -1;
    }
    return fd;
}

std::int64_t FileSeek(int handle, std::int64_t offset, int origin) {
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < 0 || origin > 2) return FailedHandle(ERROR_INVALID_PARAMETER);
    const off_t position = ::lseek(handle, offset, whence[origin]);
    if (position < 0) return FailedHandle(ErrorFromErrno(errno));
    return position;
}

int FileRead(int handle, void* buffer, unsigned count) {
    if (count > INT_MAX) return FailedHandle(ERROR_INVALID_PARAMETER);
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(handle, bytes + done, count - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n == 0) break;   // end of file
        else if (errno != EINTR) return FailedHandle(TransferError(errno, ERROR_READ_FAULT));
    }
    return static_cast<int>(done);
}

int FileWrite(int handle, const void* buffer, unsigned count) {
    if (count > INT_MAX) return FailedHandle(ERROR_INVALID_PARAMETER);
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int err = n == 0 ? ENOSPC : errno;   // no progress: nothing more fits
        if (err == EINTR) continue;
        if (!IsMediumFull(err)) return FailedHandle(TransferError(err, ERROR_WRITE_FAULT));
        SetLastError(ErrorFromErrno(err));
        return done > 0 ? static_cast<int>(done) : -1;
    }
    return static_cast<int>(done);
}

void FileClose(int handle) {
    if (handle < 0) return;
    // Linux frees the descriptor even when close is interrupted: never retry.
    if (::close(handle) != 0 && errno != EINTR) SetLastError(ErrorFromErrno(errno));
}

bool FileFlush(int handle) { return SyncRetrying(handle); }

bool FlushDirectoryOf(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return false;
    const int fd = OpenRetrying(ParentOf(*path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = SyncRetrying(fd);
    CloseKeepingError(fd);
    return ok;
}

bool FlushDrive(const AnsiString& root) {
    platform_detail::DriveReleaser releaser;
    {
        std::lock_guard lock(platform_detail::gResolverMutex);
        releaser = platform_detail::gReleaser;
    }
    // Without drives, nothing is a removable medium.
    return releaser && releaser(root);
}

bool DeleteFile(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return false;
    if (::unlink(path->c_str()) == 0) return true;
    platform_detail::SetPathError(errno, *path);
    return false;
}

// A directory is no file, as for the run-time library's FileExists.
bool FileExists(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return false;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        platform_detail::SetPathError(errno, *path);
        return false;
    }
    return !S_ISDIR(st.st_mode);
}

int FileDuplicate(int handle) {
    const int copy = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) SetLastError(ErrorFromErrno(errno));
    return copy;
}

// ---------------------------------------------------------------- kinds and stamps

namespace {

TFileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return fkRegular;
    if (S_ISDIR(mode)) return fkDirectory;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return fkDevice;
    if (S_ISFIFO(mode)) return fkFifo;
    if (S_ISSOCK(mode)) return fkSocket;
    return fkOther;
}

}  // namespace

TFileKind FileGetKind(int handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return fkUnknown;
    }
    return KindOf(st.st_mode);
}

TFileKind FileGetKindOf(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return fkUnknown;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        platform_detail::SetPathError(errno, *path);
        return fkUnknown;
    }
    return KindOf(st.st_mode);
}

bool FileGetStamp(int handle, TFileStamp& stamp) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return Fail(ErrorFromErrno(errno));
    stamp = {static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
             st.st_ctim.tv_nsec};
    return true;
}

// ---------------------------------------------------------------- flushing, sizes, folders

bool FileFlushRange(int handle, std::int64_t offset, std::int64_t count) {
    int rc;
    do {
        rc = sync_file_range(handle, offset, count,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    } while (rc < 0 && errno == EINTR);
    // File systems without write-back (tmpfs, pipes) have nothing to flush.
    if (rc < 0 && errno != EINVAL && errno != ESPIPE) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool FileTruncate(int handle, std::int64_t size) {
    int rc;
    do {
        rc = ftruncate(handle, size);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) SetLastError(ErrorFromErrno(errno));
    return rc == 0;
}

bool DirectoryExists(const AnsiString& path) {
    std::optional<std::string> resolved = platform_detail::PathForIo(path);
    struct stat st {};
    return resolved && stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- fnsplit

// The extension starts at the last dot of the last component, so that name + extension
// give that component back. A last component "." or ".." names a directory: it goes with
// the directory part, and name and extension stay empty.
int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
    std::string_view rest = path ? path : "";
    std::string_view drivePart, dirPart, last;
    if (platform_detail::HasDriveLetter(rest)) {
        drivePart = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    // Only '/' separates directories here; a '\' is part of a name, but for the one
    // that marks a drive's root ("a:\rapport.doc").
    std::size_t root = 0;
    if (!drivePart.empty() && !rest.empty() && (rest[0] == '\\' || rest[0] == '/')) root = 1;
    auto slash = rest.find_last_of('/');
    if ((slash == std::string_view::npos || slash < root) && root) slash = 0;
    if (slash != std::string_view::npos) dirPart = rest.substr(0, slash + 1);
    last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." || last == "..") {
        dirPart = rest;
        last = {};
    }
    const auto dot = last.rfind('.');
    const std::string_view namePart = last.substr(0, dot);
    const std::string_view extPart = dot == std::string_view::npos ? std::string_view() : last.substr(dot);

    CopyPart(drive, drivePart, MAXDRIVE);
    CopyPart(dir, dirPart, MAXDIR);
    CopyPart(name, namePart, MAXFILE);
    CopyPart(ext, extPart, MAXEXT);

    int flags = 0;
    if (!drivePart.empty()) flags |= DRIVE;
    if (!dirPart.empty()) flags |= DIRECTORY;
    if (!namePart.empty()) flags |= FILENAME;
    if (!extPart.empty()) flags |= EXTENSION;
    if (HasWildcards(namePart) || HasWildcards(extPart)) flags |= WILDCARDS;
    return flags;
}
