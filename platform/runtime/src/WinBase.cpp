// Win32 calls about errors and disks: the last error, errno mapping, free space; the
// standard handles.
#include <platform/WinBase.h>

#include "PathForIo.h"
#include "Retry.h"

#include <algorithm>
#include <cerrno>

#include <climits>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr BOOL kFalse = 0;
constexpr BOOL kTrue = 1;

// Each thread has its own last error, as on Windows.
thread_local DWORD lastError = ERROR_SUCCESS;
thread_local TSystemError lastSystemError;

// statvfs of the directory behind a drive root ("a:\") or of any directory; the last
// error is set on failure.
bool VolumeStats(LPCSTR rootPath, struct statvfs& st) {
    // A null root means the current directory's volume, as on Windows.
    const auto path = platform_detail::PathForIo(rootPath ? rootPath : ".");
    if (!path) return false;
    const int rc = platform_detail::RetryOnInterrupt([&] { return ::statvfs(path->c_str(), &st); });
    if (rc != 0) {
        platform_detail::SetPathError(errno, *path);
        return false;
    }
    return true;
}

DWORD Clip32(std::uint64_t value) {
    return static_cast<DWORD>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

std::uint64_t FragmentSize(const struct statvfs& st) {
    return st.f_frsize ? st.f_frsize : st.f_bsize;
}

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) {
    lastError = code;
    lastSystemError = TSystemError{};
    lastSystemError.Code = code;
}

TSystemError GetLastSystemError() { return lastSystemError; }

namespace platform_detail {

void SetSystemError(int err, DWORD code, const std::string& path, const char* operation) {
    SetLastError(code);
    lastSystemError.Errno = err;
    lastSystemError.Path = path;
    lastSystemError.Operation = operation ? operation : "";
}

}  // namespace platform_detail

DWORD ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EWOULDBLOCK:   // == EAGAIN: a lock held by another open file
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM: return ERROR_NOT_READY;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EFBIG:
        case EOVERFLOW: return ERROR_FILE_TOO_LARGE;
        case ENAMETOOLONG: return ERROR_INVALID_NAME;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ELOOP: return ERROR_CANT_ACCESS_FILE;   // a link where none is followed
        // Without a name involved EINVAL is a bad argument; PathError makes it a bad name.
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EIO:   // the callers that know the direction say WRITE_FAULT or READ_FAULT
        default: return ERROR_GEN_FAILURE;
    }
}

BOOL GetDiskFreeSpaceA(LPCSTR rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* numberOfFreeClusters, DWORD* totalNumberOfClusters) {
    struct statvfs st {};
    if (!VolumeStats(rootPath, st)) return kFalse;
    // One cluster is one fragment: the unit in which the volume hands out space.
    if (sectorsPerCluster) *sectorsPerCluster = 1;
    if (bytesPerSector) *bytesPerSector = static_cast<DWORD>(FragmentSize(st));
    if (numberOfFreeClusters) *numberOfFreeClusters = Clip32(st.f_bavail);
    if (totalNumberOfClusters) *totalNumberOfClusters = Clip32(st.f_blocks);
    return kTrue;
}

BOOL GetDiskFreeSpaceExA(LPCSTR rootPath, std::uint64_t* freeBytesAvailable,
                         std::uint64_t* totalBytes, std::uint64_t* totalFreeBytes) {
    struct statvfs st {};
    if (!VolumeStats(rootPath, st)) return kFalse;
    const std::uint64_t unit = FragmentSize(st);
    if (freeBytesAvailable) *freeBytesAvailable = std::uint64_t(st.f_bavail) * unit;
    if (totalBytes) *totalBytes = std::uint64_t(st.f_blocks) * unit;
    if (totalFreeBytes) *totalFreeBytes = std::uint64_t(st.f_bfree) * unit;
    return kTrue;
}

namespace {

// Names for the magic numbers of statfs; unknown types read as "unknown".
const char* FileSystemName(unsigned long type) {
    switch (type) {
    case 0x4d44: return "FAT";            // vfat and msdos, FAT12/16/32 alike
    case 0x2011BAB0: return "exFAT";
    case 0x5346544e:                      // ntfs
    case 0x7366746e: return "NTFS";       // ntfs3
    case 0xEF53: return "ext2";           // ext2, ext3 and ext4 share it
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x01021994: return "tmpfs";
    case 0x858458f6: return "ramfs";
    case 0x9660: return "CDFS";
    case 0x15013346: return "UDF";
    case 0x6969: return "nfs";
    case 0xFF534D42:                      // cifs
    case 0xFE534D42: return "smb";        // smb2
    case 0x65735546: return "fuseblk";
    default: return "unknown";
    }
}

}  // namespace

BOOL GetVolumeInformationA(LPCSTR rootPath, char* fileSystemNameBuffer, DWORD fileSystemNameSize,
                           DWORD* maximumComponentLength) {
    const auto path = platform_detail::PathForIo(rootPath ? rootPath : ".");
    if (!path) return kFalse;
    struct statfs st {};
    const int rc = platform_detail::RetryOnInterrupt([&] { return ::statfs(path->c_str(), &st); });
    if (rc != 0) {
        platform_detail::SetPathError(errno, *path);
        return kFalse;
    }
    const char* name = FileSystemName(static_cast<unsigned long>(st.f_type));
    if (fileSystemNameBuffer && fileSystemNameSize > 0) {
        if (std::strlen(name) >= fileSystemNameSize) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return kFalse;
        }
        std::strcpy(fileSystemNameBuffer, name);
    }
    if (maximumComponentLength) *maximumComponentLength = static_cast<DWORD>(st.f_namelen);
    return kTrue;
}

std::uint64_t LargestFileOn(LPCSTR rootPath) {
    char fileSystem[32];
    if (!GetVolumeInformationA(rootPath, fileSystem, sizeof fileSystem, nullptr)) return UINT64_MAX;
    // FAT12, FAT16 and FAT32 alike hold files of 4 GiB less one byte. A MiB less: the
    // fsck.fat that distributions still ship (dosfstools 4.2) cuts a file whose size
    // rounds up to 4 GiB in clusters down to nothing.
    if (std::strncmp(fileSystem, "FAT", 3) == 0) return (std::uint64_t(1) << 32) - (1u << 20);
    return UINT64_MAX;
}

int GetStdHandle(DWORD which) {
    switch (which) {
    case STD_INPUT_HANDLE: return STDIN_FILENO;
    case STD_OUTPUT_HANDLE: return STDOUT_FILENO;
    case STD_ERROR_HANDLE: return STDERR_FILENO;
    default: SetLastError(ERROR_INVALID_PARAMETER); return -1;
    }
}

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    const auto from = platform_detail::PathForIo(existingFileName);
    if (!from) return kFalse;
    const auto to = platform_detail::PathForIo(newFileName);
    if (!to) return kFalse;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        if (::rename(from->c_str(), to->c_str()) == 0) return kTrue;
        platform_detail::SetPathError(errno, *to);
        return kFalse;
    }
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) == 0) return kTrue;
    if (errno != EINVAL && errno != ENOSYS) {
        platform_detail::SetPathError(errno, *to);
        return kFalse;
    }
    // A file system without the atomic check (FAT before 5.x kernels, some FUSE): a
    // hard link fails on a taken name just the same; FAT has no links, and there the
    // check and the move are two steps.
    if (::link(from->c_str(), to->c_str()) == 0) {
        ::unlink(from->c_str());
        return kTrue;
    }
    if (errno == EEXIST) {
        platform_detail::SetPathError(errno, *to);
        return kFalse;
    }
    struct stat st {};
    if (::lstat(to->c_str(), &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return kFalse;
    }
    if (::rename(from->c_str(), to->c_str()) == 0) return kTrue;
    platform_detail::SetPathError(errno, *to);
    return kFalse;
}
