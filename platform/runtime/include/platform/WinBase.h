// Win32 base calls: the last error of a failed call, the free space of a volume, the
// process's standard handles.
#pragma once

#include <platform/Types.h>

#include <cstdint>

// Last error of a failed call of this layer, in the Win32 codes below.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
// The medium is being written by another split.
constexpr DWORD ERROR_DRIVE_LOCKED = 108;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
// The name is taken by a link or by something that is not a regular file.
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;
DWORD GetLastError();
void SetLastError(DWORD code);
// Maps an errno value to the codes above.
DWORD ErrorFromErrno(int err);

// The system's own account of the calling thread's last error, where a system call gave
// it: what was being done (in French words: "l'ouverture"), on which path, and errno.
// Several errnos share one code above; this keeps which it was. Errno is 0 when the last
// error came from no system call (SetLastError clears it).
struct TSystemError {
    AnsiString Operation;   // may be empty
    AnsiString Path;        // may be empty
    int Errno = 0;
    DWORD Code = ERROR_SUCCESS;   // the last error it came with
};
TSystemError GetLastSystemError();

// Free space of the volume under a drive root ("a:\"), in 32-bit fields: cluster
// size = sectors per cluster * bytes per sector. Free cluster count is clipped at
// 0xFFFFFFFF. FALSE when the drive is not ready.
BOOL GetDiskFreeSpaceA(LPCSTR rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* numberOfFreeClusters, DWORD* totalNumberOfClusters);
// The same in 64 bits: bytes available to the caller, total bytes, free bytes.
BOOL GetDiskFreeSpaceExA(LPCSTR rootPath, std::uint64_t* freeBytesAvailable,
                         std::uint64_t* totalBytes, std::uint64_t* totalFreeBytes);

// The file system of the volume under a drive root ("a:\"): its name as Windows gives
// it ("FAT", "exFAT", "NTFS", "ext2", "tmpfs"...), in a buffer of `fileSystemNameSize`
// bytes, and the longest file name it takes. Other fields of the Win32 call are not
// known here and left out. FALSE when the drive is not ready.
BOOL GetVolumeInformationA(LPCSTR rootPath, char* fileSystemNameBuffer, DWORD fileSystemNameSize,
                           DWORD* maximumComponentLength);

// Moves a file to another name of the same volume in one step. Without
// MOVEFILE_REPLACE_EXISTING a name already taken is left alone and the call fails with
// ERROR_ALREADY_EXISTS; with it the file under that name is replaced, never lost when the
// move fails.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);

// The largest file that the file system under a drive root holds; UINT64_MAX when it
// sets no limit of its own, or cannot be asked.
std::uint64_t LargestFileOn(LPCSTR rootPath);

// The process's standard input, output and error, as handles that FileRead and FileWrite
// take; -1 with ERROR_INVALID_PARAMETER for any other selector.
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
int GetStdHandle(DWORD which);
