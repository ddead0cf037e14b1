// Run-time functions: numbers as text, the command line, file handles, path splitting
// (SysUtils.cpp, and SysUtilsFiles.cpp for the files).
#pragma once

#include <platform/Types.h>

#include <cstdint>

AnsiString IntToStr(long long value);

// What a last error (GetLastError) means, in French words for the user, without the
// number: "le disque est plein".
AnsiString SysErrorMessage(DWORD code);

// Command line, as given to Application->Initialize / SetCommandLine.
void SetCommandLine(int argc, char** argv);
int ParamCount();
AnsiString ParamStr(int index);

// File open modes (access | sharing).
constexpr unsigned fmOpenRead = 0x0000;
constexpr unsigned fmOpenWrite = 0x0001;
constexpr unsigned fmOpenReadWrite = 0x0002;
constexpr unsigned fmShareCompat = 0x0000;
constexpr unsigned fmShareExclusive = 0x0010;
constexpr unsigned fmShareDenyWrite = 0x0020;
constexpr unsigned fmShareDenyNone = 0x0040;

// Paths starting with a drive letter ("a:\x") resolve through the drive table.
// Share mode 0 (compat) and fmShareExclusive both take an exclusive advisory lock:
// Linux has no share modes, and the lock keeps a second instance off the file.
// All return -1 on failure; GetLastError() then tells why.
int FileOpen(const AnsiString& fileName, unsigned mode);
// Create or truncate, read and write access. A name taken by a link (never followed) or
// by anything but a regular file is refused with ERROR_CANT_ACCESS_FILE.
int FileCreate(const AnsiString& fileName);
// Opens a regular file for reading what its medium holds rather than what memory keeps
// of it: with direct I/O where the file system has it (TFileCopier::Compare,
// FileReadsBack). A link is not followed; a link or anything but a regular file is
// refused with ERROR_CANT_ACCESS_FILE.
int FileOpenFromMedium(const AnsiString& fileName);
// origin: 0 start, 1 current, 2 end. Returns the new position or -1.
std::int64_t FileSeek(int handle, std::int64_t offset, int origin);
// Return the byte count moved (short only at end of file or on a full medium), -1 on error.
int FileRead(int handle, void* buffer, unsigned count);
int FileWrite(int handle, const void* buffer, unsigned count);
void FileClose(int handle);
// Flush a file's data to its medium (and, for a file just created, its directory entry).
bool FileFlush(int handle);
bool FlushDirectoryOf(const AnsiString& fileName);
// Once the program's files on the drive of `root` ("a:\") are flushed: a removable
// medium is unmounted, so that it can be pulled out clean (a refusal is no error: the
// data is on it). A folder or a fixed disk stays as it is. True when the medium may
// now be taken out; otherwise the last error says why: ERROR_NOT_SUPPORTED for a drive
// that is never released (a folder, a fixed disk), ERROR_BUSY for a medium that stays
// mounted (in use), ERROR_WRITE_FAULT when what was written could not be flushed.
bool FlushDrive(const AnsiString& root);
// What LockDrive found: the lock held (Handle, given back by UnlockDrive), held by
// another split of any process (busy: its program, user and process id when the system
// shows them, else empty and 0), or not to be had (Error says why).
enum TDriveLockState { dlHeld, dlBusy, dlFailed };
struct TDriveLock {
    TDriveLockState State = dlFailed;
    int Handle = -1;
    DWORD Error = 0;
    AnsiString HolderProgram;
    AnsiString HolderUser;
    int HolderPid = 0;
};
// Takes the drive's writer lock: one split at a time writes to a medium, whichever
// program window, process, user or sandbox it runs in, and whichever drive reaches it
// (another letter, a link, a bind mount, a reader and a folder on its mount point).
// The lock lives on the medium, where only who may write it can hold it: a folder's
// now, a removable medium's each time it is used, until FlushDrive or RemountDrive, a
// box the thread shows, or UnlockDrive, lets it go. A medium that another split writes
// to makes the drive busy here, and any use of it fail with ERROR_DRIVE_LOCKED. The lock
// goes with UnlockDrive or with the process.
TDriveLock LockDrive(const AnsiString& root);
void UnlockDrive(int handle);
// Who holds the medium lock for which a use of a drive last failed on the calling thread
// with ERROR_DRIVE_LOCKED, told as LockDrive tells a busy drive's (State dlBusy); State
// dlFailed when no use failed so.
TDriveLock LastDriveLockHolder();
// Where the program mounted the medium of `root` itself, unmounts it and mounts it
// again: what is read next comes from the medium, the file system's own structures
// too. True when done, or not needed (a folder, a medium the desktop mounted).
bool RemountDrive(const AnsiString& root);
bool DeleteFile(const AnsiString& fileName);
// Renames a file within its volume; a name already taken is never replaced: the call
// then fails with ERROR_ALREADY_EXISTS (MoveFileExA replaces when asked to).
bool RenameFile(const AnsiString& oldName, const AnsiString& newName);
// Creates the directory `dir` and those missing above it; true when it is there after.
bool ForceDirectories(const AnsiString& dir);
bool FileExists(const AnsiString& fileName);
bool DirectoryExists(const AnsiString& path);
// Cuts or extends a file to `size` bytes.
bool FileTruncate(int handle, std::int64_t size);
// Duplicate a handle: the copy shares the position and the lock.
int FileDuplicate(int handle);

// What a file is. Only a regular file has a size that says what is left to read.
enum TFileKind { fkUnknown, fkRegular, fkDirectory, fkDevice, fkFifo, fkSocket, fkOther };
// Of an open handle, and of a name (a symbolic link followed, as opening it would);
// fkUnknown when it cannot be told, GetLastError() then tells why.
TFileKind FileGetKind(int handle);
TFileKind FileGetKindOf(const AnsiString& fileName);

// What tells a changed file: its size and its modification and change times.
struct TFileStamp {
    std::int64_t Size = 0;
    std::int64_t ModifiedSec = 0, ModifiedNsec = 0, ChangedSec = 0, ChangedNsec = 0;
    bool operator==(const TFileStamp&) const = default;
};
// False when the handle cannot be asked; GetLastError() then tells why.
bool FileGetStamp(int handle, TFileStamp& stamp);

// Which file a name is on its file system, as it stands: a file the program wrote is
// known again by this, whatever its name, while it is neither replaced nor changed.
struct TFileIdentity {
    std::uint64_t Device = 0, Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ChangedSec = 0, ChangedNsec = 0;
    bool operator==(const TFileIdentity&) const = default;
};
// Of a name, a link not followed; false when it cannot be asked (GetLastError() tells why).
bool FileIdentityOf(const AnsiString& fileName, TFileIdentity& identity);

// The last part of a path and what comes before it (with its separator), whatever their
// length: "/m/dir/f.txt" gives "f.txt" and "/m/dir/", "a:\\f.txt" gives "f.txt" and "a:\\".
// As for fnsplit, only '/' separates folders, and the '\\' after a drive letter.
AnsiString ExtractFileName(const AnsiString& path);
AnsiString ExtractFilePath(const AnsiString& path);

// A directory's entries, one at a time, as they are named on their medium (the letter
// case a FAT disk gives back, say). `mask` is "dir/*" or "dir/*.mcl" ('*' and '?');
// 0 on the first entry, otherwise the last error (ERROR_NO_MORE_FILES for none). "." and
// ".." are left out. Attr holds faDirectory for a directory; a link is not followed.
constexpr int faReadOnly = 0x01;
constexpr int faDirectory = 0x10;
constexpr int faAnyFile = 0x3F;
struct TSearchRec {
    AnsiString Name;
    std::int64_t Size = 0;
    int Attr = 0;
    void* FindHandle = nullptr;
};
int FindFirst(const AnsiString& mask, int attr, TSearchRec& rec);
int FindNext(TSearchRec& rec);
void FindClose(TSearchRec& rec);

// A new file with no name yet in directory `dir`, for reading and writing, readable by
// the user alone: a crash or a kill leaves nothing behind. Where the file system has no
// nameless files (FAT, some FUSE stores), it gets a hidden name of its own, made
// exclusively (nothing of that name is ever opened) and locked (flock) while the handle
// lives, returned in `hiddenName`; otherwise `hiddenName` is empty.
int FileCreateUnnamed(const AnsiString& dir, AnsiString& hiddenName);
// Gives the file of FileCreateUnnamed the name `fileName` (in the same directory) and
// the mode `mode` first. A file already of that name is replaced only when `replace`;
// otherwise the call fails with ERROR_ALREADY_EXISTS and the file keeps no name.
bool FileNameUnnamed(int handle, const AnsiString& hiddenName, const AnsiString& fileName, unsigned mode,
                     bool replace);
// Removes a file that no open file holds locked (flock): a hidden file of
// FileCreateUnnamed stays locked while its join writes it, and so is left to it. Fails
// with ERROR_SHARING_VIOLATION for a locked file, which stays. A link is removed, not
// followed.
bool DeleteUnlockedFile(const AnsiString& fileName);

// The mode a new file gets: 0666 less the process's umask.
unsigned NewFileMode();
// The permission bits of a regular file (a link not followed); false for anything else.
bool FileGetMode(const AnsiString& fileName, unsigned& mode);

// fnsplit: split a path into drive, directory, name and extension.
constexpr int MAXPATH = 260;
constexpr int MAXDRIVE = 3;
constexpr int MAXDIR = 256;
constexpr int MAXFILE = 256;
constexpr int MAXEXT = 256;
constexpr int WILDCARDS = 0x01;
constexpr int EXTENSION = 0x02;
constexpr int FILENAME = 0x04;
constexpr int DIRECTORY = 0x08;
constexpr int DRIVE = 0x10;
// Any output pointer may be null. Each part is cut to its buffer size less one.
int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext);

// Names and places as the file system sees them, not as they are spelt.
// Whether two names reach one and the same file (device and inode; links not followed):
// in a folder that folds letter case (FAT, exFAT, an ext4 casefold folder) an entry
// answers to its name in any case. False when either cannot be reached.
bool SameFile(const AnsiString& a, const AnsiString& b);
// Whether `path`, or the part of it that exists, lies in `folder` or below it, however
// either is reached (another name, a link, a bind mount): the folders on the way up are
// compared with it as objects (device and inode). False when `folder` cannot be reached.
bool PathIsInside(const AnsiString& path, const AnsiString& folder);
