// File handles over POSIX (plain descriptors, so that the worker's I/O needs no
// toolkit): opening, creating, reading and writing, flushing, kinds and stamps.
#include <platform/SysUtils.h>

#include <platform/WinBase.h>
#include <runtime/DrivePaths.h>

#include "PathForIo.h"
#include "Retry.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

using platform_detail::ParentOf;
using platform_detail::PathForIo;
using platform_detail::RetryOnInterrupt;

namespace {


bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

// The -1 of a failed handle call, with its last error.
int FailedHandle(DWORD code) {
    SetLastError(code);
    return -1;
}

int OpenRetrying(const std::string& path, int flags, mode_t perm = 0) {
    const int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, perm); });
    if (fd < 0) platform_detail::SetPathError(errno, path, "l'ouverture");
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
    const int rc = RetryOnInterrupt([&] { return ::flock(fd, operation | LOCK_NB); });
    if (rc == 0) return true;
    // A file system without locks opens the file unlocked rather than not at all.
    if (errno == ENOLCK || errno == EOPNOTSUPP) return true;
    SetLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno));
    CloseKeepingError(fd);
    return false;
}

// Reads and writes block again, as on any file, once a file opened without blocking
// turned out to be no FIFO without a writer; or closes `fd` and sets the last error.
bool BlockingOrClose(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return true;
    SetLastError(ErrorFromErrno(errno));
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

bool IsRegular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool SyncRetrying(int fd) {
    const int rc = RetryOnInterrupt([&] { return ::fsync(fd); });
    if (rc == 0) return true;
    // Pipes, sockets and some special files have nothing to flush; a regular file that
    // cannot be flushed is not on its medium.
    if ((errno == EINVAL || errno == EROFS) && !IsRegular(fd)) return true;
    return Fail(TransferError(errno, ERROR_WRITE_FAULT));
}

}  // namespace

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
    if (!BlockingOrClose(fd)) return -1;
    if (!NotDirectoryOrClose(fd) || !LockOrClose(fd, LockFor(mode))) return -1;
    return fd;
}

// Created with share mode 0, as the run-time library's FileCreate: the file is locked
// before it is emptied, so that a file another opener holds is left whole. A link is
// never followed and only a regular file is emptied: a name on a disk must not reach
// a file elsewhere, nor block on a FIFO.
int FileCreate(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return -1;
    const int fd = OpenRetrying(*path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return -1;
    if (!IsRegular(fd)) {
        ::close(fd);
        return FailedHandle(ERROR_CANT_ACCESS_FILE);
    }
    if (!BlockingOrClose(fd) || !LockOrClose(fd, LOCK_EX)) return -1;
    const int rc = RetryOnInterrupt([&] { return ::ftruncate(fd, 0); });
    if (rc != 0) {
        SetLastError(ErrorFromErrno(errno));
        CloseKeepingError(fd);
        return -1;
    }
    return fd;
}

int FileOpenFromMedium(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return -1;
    int fd = OpenRetrying(*path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_DIRECT);
    // tmpfs, and some FUSE file systems, have no direct I/O: their cached pages are
    // dropped at each read instead.
    if (fd < 0 && errno == EINVAL) fd = OpenRetrying(*path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    if (!IsRegular(fd)) {
        ::close(fd);
        return FailedHandle(ERROR_CANT_ACCESS_FILE);
    }
    return BlockingOrClose(fd) ? fd : -1;
}

std::int64_t FileSeek(int handle, std::int64_t offset, int origin) {
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < 0 || origin > 2) return FailedHandle(ERROR_INVALID_PARAMETER);
    const off_t position = ::lseek(handle, offset, whence[origin]);
    if (position < 0) {
        platform_detail::SetSystemError(errno, ErrorFromErrno(errno), std::string(), "la mesure");
        return -1;
    }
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
        else if (errno != EINTR) {
            platform_detail::SetSystemError(errno, TransferError(errno, ERROR_READ_FAULT), std::string(), "la lecture");
            return -1;
        }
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
    platform_detail::LetMediumLockGo(root);
    const platform_detail::DriveReleaser releaser = platform_detail::CurrentDriveReleaser();
    if (releaser) return releaser(root);
    // Without drives, nothing is a removable medium.
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

bool RemountDrive(const AnsiString& root) {
    const platform_detail::DriveRemounter remounter = platform_detail::CurrentDriveRemounter();
    if (!remounter) return true;
    platform_detail::LetMediumLockGo(root);
    return remounter(root);
}

bool DeleteFile(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return false;
    if (::unlink(path->c_str()) == 0) return true;
    platform_detail::SetPathError(errno, *path);
    return false;
}

bool RenameFile(const AnsiString& oldName, const AnsiString& newName) {
    return MoveFileExA(oldName.c_str(), newName.c_str(), 0) != 0;
}

bool ForceDirectories(const AnsiString& dir) {
    const auto path = PathForIo(dir);
    if (!path) return false;
    std::string made;
    std::size_t from = 0;
    // Each level in turn: one that exists already is no error.
    while (from <= path->size()) {
        std::size_t slash = path->find('/', from);
        if (slash == std::string::npos) slash = path->size();
        made = path->substr(0, slash);
        from = slash + 1;
        if (made.empty() || made == ".") continue;
        if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) {
            platform_detail::SetPathError(errno, made);
            return false;
        }
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        platform_detail::SetPathError(errno, *path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    return true;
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

bool FileTruncate(int handle, std::int64_t size) {
    const int rc = RetryOnInterrupt([&] { return ::ftruncate(handle, size); });
    if (rc < 0) SetLastError(ErrorFromErrno(errno));
    return rc == 0;
}

bool DirectoryExists(const AnsiString& path) {
    std::optional<std::string> resolved = platform_detail::PathForIo(path);
    struct stat st {};
    return resolved && stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- identities

bool FileIdentityOf(const AnsiString& fileName, TFileIdentity& identity) {
    const auto path = PathForIo(fileName);
    if (!path) return false;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        platform_detail::SetPathError(errno, *path);
        return false;
    }
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return true;
}
