// Copying a run of bytes between two open files, inside the kernel where it can, and
// flushing them to the target's medium as they go.
#pragma once

#include <platform/Types.h>

#include <cstdint>
#include <functional>
#include <memory>

class TSha256Stage;

// How a copy ended.
enum TCopyOutcome {
    coDone,          // every byte asked for is on the target, flushed
    coDiskFull,      // the target's medium holds no more: what fitted is there, flushed
    coFileTooLarge,  // the target file reached the largest size its file system (or a
                     // limit of the process) allows: what fitted is there, flushed
    coWriteFailed,   // writing or flushing the target failed
    coReadFailed,    // reading the source failed
    coSourceShort    // the source ended before `size` bytes
};

struct TCopyResult {
    TCopyOutcome Outcome = coDone;
    // Bytes now on the target, and consumed from the source: the source's position is just
    // after them for every outcome but coWriteFailed and coReadFailed.
    std::uint64_t Written = 0;
    // Last error (WinBase.h codes) of the failed step; ERROR_DISK_FULL or
    // ERROR_FILE_TOO_LARGE for a target that takes no more.
    DWORD Error = 0;
    // The errno behind Error when a system call gave it (several share one code), else 0;
    // the outcome says which side: reading the source or writing the target.
    int Errno = 0;
};

// How a comparison ended.
enum TCompareOutcome {
    cmSame,               // every byte asked for reads back as the source's
    cmDiffers,            // the target holds other bytes, or fewer
    cmTargetUnreadable,   // reading the target failed: Error says why
    cmSourceUnreadable    // reading the source failed: Error says why
};

struct TCompareResult {
    TCompareOutcome Outcome = cmSame;
    // Bytes that matched, from the start: where the first difference lies.
    std::uint64_t Same = 0;
    DWORD Error = 0;
    int Errno = 0;   // the errno behind Error, as for TCopyResult
};

// Copies from the current position of one handle (FileOpen, FileCreate) to the current
// position of another, in chunks: copied by the kernel, or through a buffer of its own
// when the kernel cannot copy between these two files. Each chunk's write-back starts once
// it is written, and the previous chunk's is awaited, so that a slow medium is met chunk
// by chunk with at most about two chunks not yet on it, and the copy never waits for a
// whole file's flush at the end.
//
// Chunks grow on fast media and shrink on slow ones, staying well under a second each;
// the size carries over from one copy to the next, so keep one copier for a series of
// files to the same medium. Not for use by two threads at once.
class TFileCopier {
public:
    TFileCopier();
    ~TFileCopier();
    TFileCopier(const TFileCopier&) = delete;
    TFileCopier& operator=(const TFileCopier&) = delete;

    // Copies `size` bytes. `between` runs before every chunk and before the final flush
    // (a pause or stop point: what it throws leaves the copy there, the target holding the
    // chunks before it); `progress`, if set, runs after every chunk but the last with the
    // bytes written so far. `seen`, if set, is given every byte that reached the target,
    // in order, once each (a hash of what was copied costs no other read); the bytes then
    // go through the copier's buffer rather than the kernel's copy.
    TCopyResult Copy(int source, int target, std::uint64_t size, const std::function<void()>& between,
                     const std::function<void(std::uint64_t)>& progress = {},
                     const std::function<void(const char*, std::size_t)>& seen = {});
    // The same, every byte that reached the target handed to the streams of `hashes`: the
    // chunks are read into its slots and hashed on its threads while the next chunks are
    // copied. What a stop (a throw of `between`) leaves given is hashed still.
    TCopyResult Copy(int source, int target, std::uint64_t size, const std::function<void()>& between,
                     const std::function<void(std::uint64_t)>& progress, TSha256Stage& hashes);

    // Reads `size` bytes of the target back from `targetOffset` and compares them with
    // the source's from `sourceOffset`, reading the source again (cheaper than hashing
    // what the kernel copied: it is in memory still). The target's bytes come from its
    // medium, not from memory: open it with FileOpenFromMedium (direct I/O); a handle
    // without direct I/O has its cached pages dropped first, which a file system may
    // ignore for dirty or mapped pages. On a direct handle the next stretches are read
    // while one is compared: the check goes at the medium's pace. Neither position moves. `between` and `progress`
    // as for Copy; `matched`, if set, is given the bytes that matched, in order, once
    // each (a hash of the piece costs no other read).
    TCompareResult Compare(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                           std::uint64_t size, const std::function<void()>& between,
                           const std::function<void(std::uint64_t)>& progress = {},
                           const std::function<void(const char*, std::size_t)>& matched = {});
    // The same, the bytes read back that matched handed to the streams of `hashes`, in
    // order, once each: read into its slots, and hashed on its threads while the next
    // stretches are read and compared.
    TCompareResult Compare(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                           std::uint64_t size, const std::function<void()>& between,
                           const std::function<void(std::uint64_t)>& progress, TSha256Stage& hashes);

private:
    TCopyResult CopyThrough(int source, int target, std::uint64_t size, const std::function<void()>& between,
                            const std::function<void(std::uint64_t)>& progress,
                            const std::function<void(const char*, std::size_t)>& seen, TSha256Stage* hashes);

    std::unique_ptr<char[], void (*)(void*)> buffer_;
    std::size_t chunk_;
};

// Whether an open file, read back from its medium, is exactly the `count` bytes
// `expected`; on false, `error` is the read's error, or 0 for other, fewer or more bytes.
bool FileReadsBack(int handle, const void* expected, std::size_t count, DWORD& error);
