// The copy engine: sendfile where the kernel can, a buffer where it cannot, media that
// fill up or cap a file's size, write-back chunk by chunk (the read-back: FileCopyCompare.cpp).
#include <platform/FileCopy.h>

#include <platform/HashStage.h>
#include <platform/WinBase.h>

#include "FileCopyParts.h"
#include "Retry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

using platform_detail::ReadError;
using platform_detail::RetryOnInterrupt;

namespace {

using Clock = std::chrono::steady_clock;

// Chunks grow on fast media and shrink on slow ones, so that a pause never waits long
// for the chunk under way (a floppy writes about 50 kB/s).
constexpr std::size_t kBufferSize = platform_detail::kCopyBufferSize;
// The kernel's copy needs no buffer of ours: on fast media its chunks grow further.
constexpr std::size_t kMaxChunk = 64u << 20;
constexpr std::size_t kMinChunk = 4u << 10;
constexpr std::size_t kFirstChunk = 32u << 10;
constexpr auto kFastChunk = std::chrono::milliseconds(50);
constexpr auto kSlowChunk = std::chrono::milliseconds(250);

void* AllocateBuffer() {
    void* p = nullptr;
    // Aligned for the page cache, and for direct I/O should a file want it.
    if (posix_memalign(&p, 4096, kBufferSize) != 0) throw std::bad_alloc();
    return p;
}

DWORD WriteError(int err) { return err == EIO ? ERROR_WRITE_FAULT : ErrorFromErrno(err); }

// The medium takes no more bytes: not a failure of what is already on it.
bool IsFull(int err) { return err == ENOSPC || err == EDQUOT; }

// Copies up to `count` bytes from the source's position to the target's inside the
// kernel, page cache to page cache, and moves both positions past what was written.
// Stops early at the end of the source or at the first refusal, whose errno goes to `err`.
std::size_t SendChunk(int source, int target, std::size_t count, int& err) {
    err = 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::sendfile(target, source, nullptr, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    return done;
}

// Reads up to `count` bytes; fewer at the end of the source. Bytes read before an error
// are returned (the error comes again on the next read); `err` is set only when none were.
std::size_t ReadSome(int fd, char* buffer, std::size_t count, int& err) {
    err = 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, buffer + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            if (done == 0) err = errno;
            break;
        }
    }
    return done;
}

// Writes `count` bytes; on a shorter count `err` says what stopped it. A write that makes
// no progress means that nothing more fits.
std::size_t WriteAll(int fd, const char* buffer, std::size_t count, int& err) {
    err = 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, buffer + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            err = ENOSPC;
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    return done;
}

// The target's write-back, chunk by chunk, then the whole file at the end. Each chunk's
// write-back starts as soon as it is written, and the copy then waits for the chunk
// before it: the medium writes one chunk while the next is copied, and no more than
// about two chunks are ever waiting for it.
class WriteBack {
public:
    WriteBack(int fd, off_t base) : fd_(fd), base_(base) {}

    // The chunk at [offset, offset + count) of the copy is written.
    bool Written(std::uint64_t offset, std::uint64_t count, int& error) {
        if (count == 0) return true;
        if (!Range(offset, count, SYNC_FILE_RANGE_WRITE, error)) return false;
        if (pendingCount_ > 0 &&
            !Range(pendingOffset_, pendingCount_,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER, error))
            return false;
        pendingOffset_ = offset;
        pendingCount_ = count;
        return true;
    }

    // Everything written is on the medium, with what it takes to read it back (the size).
    bool Finish(int& error) {
        if (RetryOnInterrupt([this] { return ::fdatasync(fd_); }) == 0) return true;
        // Pipes, sockets and some special files have nothing to flush; a regular file
        // that cannot be flushed is not on its medium, and a read-back would read memory.
        const int err = errno;
        struct stat st {};
        if ((err == EINVAL || err == EROFS) && ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) return true;
        error = err;
        return false;
    }

private:
    bool Range(std::uint64_t offset, std::uint64_t count, unsigned flags, int& error) {
        const int rc = RetryOnInterrupt([&] {
            return ::sync_file_range(fd_, base_ + static_cast<off_t>(offset), static_cast<off_t>(count), flags);
        });
        // File systems without write-back (tmpfs) and pipes have nothing to flush.
        if (rc == 0 || errno == EINVAL || errno == ESPIPE) return true;
        error = errno;
        return false;
    }

    int fd_;
    off_t base_;
    std::uint64_t pendingOffset_ = 0, pendingCount_ = 0;   // started, not yet awaited
};

}  // namespace

TFileCopier::TFileCopier() : buffer_(static_cast<char*>(AllocateBuffer()), std::free), chunk_(kFirstChunk) {}

TFileCopier::~TFileCopier() = default;

TCopyResult TFileCopier::Copy(int source, int target, std::uint64_t size, const std::function<void()>& between,
                              const std::function<void(std::uint64_t)>& progress,
                              const std::function<void(const char*, std::size_t)>& seen) {
    return CopyThrough(source, target, size, between, progress, seen, nullptr);
}

TCopyResult TFileCopier::Copy(int source, int target, std::uint64_t size, const std::function<void()>& between,
                              const std::function<void(std::uint64_t)>& progress, TSha256Stage& hashes) {
    return CopyThrough(source, target, size, between, progress, {}, &hashes);
}

TCopyResult TFileCopier::CopyThrough(int source, int target, std::uint64_t size, const std::function<void()>& between,
                                     const std::function<void(std::uint64_t)>& progress,
                                     const std::function<void(const char*, std::size_t)>& seen,
                                     TSha256Stage* hashes) {
    TCopyResult result;
    const off_t start = ::lseek(target, 0, SEEK_CUR);
    WriteBack writeBack(target, start < 0 ? 0 : start);
    auto end = [&result](TCopyOutcome outcome, DWORD error, int err = 0) {
        result.Outcome = outcome;
        result.Error = error;
        result.Errno = err;
        return result;
    };
    auto endRead = [&end](int err) { return end(coReadFailed, ReadError(err), err); };
    auto endWrite = [&end](int err) { return end(coWriteFailed, WriteError(err), err); };
    // A target that takes no more keeps what it holds, flushed.
    auto endFull = [&](TCopyOutcome outcome, DWORD error) {
        int flushError = 0;
        if (!writeBack.Finish(flushError)) return endWrite(flushError);
        return end(outcome, error);
    };
    auto adapt = [this](Clock::time_point started) {
        const auto took = Clock::now() - started;
        if (took < kFastChunk) chunk_ = std::min(chunk_ * 2, kMaxChunk);
        else if (took > kSlowChunk) chunk_ = std::max(chunk_ / 2, kMinChunk);
    };
    // Some file systems refuse a whole write that does not fit long before the medium is
    // full (ext2 keeps room for the blocks that would map it): after a short write,
    // smaller writes take what still fits, and the medium is full once a single byte
    // no longer goes in.
    std::uint64_t fits = size;
    // The kernel copies without a trip through our buffer. Whatever stops it short (end
    // of the source, a full medium, an error, files it cannot copy between) is met again
    // by the copy through the buffer, which tells these apart; the kernel is not asked
    // again for this copy.
    bool kernelCopy = !seen && hashes == nullptr;
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    int error = 0;
    while (result.Written < size) {
        between();
        const std::uint64_t chunkStart = result.Written;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, std::min(size - result.Written, fits)));
        // With the hashes, the chunk goes into a slot of theirs, which they keep while the
        // next chunk is copied; waiting for one is not the medium's time.
        platform_detail::HeldSlot slot(hashes);
        if (hashes && want > 0) slot.Bytes();
        const auto started = Clock::now();
        if (kernelCopy) {
            int err = 0;
            const std::size_t sent = SendChunk(source, target, want, err);
            result.Written += sent;
            want -= sent;
            // A size cap is exact: the target takes no byte more, and the buffer need not
            // be filled (its pages made resident) to hear it again.
            if (err == EFBIG) {
                if (!writeBack.Written(chunkStart, result.Written - chunkStart, error)) return endWrite(error);
                return endFull(coFileTooLarge, ERROR_FILE_TOO_LARGE);
            }
            if (err != 0) kernelCopy = false;
        }
        if (want > 0) {
            char* const buffer = hashes ? slot.Bytes() : buffer_.get();
            want = std::min(want, hashes ? hashes->SlotSize() : kBufferSize);
            int err = 0;
            const std::size_t got = ReadSome(source, buffer, want, err);
            if (err != 0) return endRead(err);
            if (got == 0) return end(coSourceShort, 0);
            const std::size_t put = WriteAll(target, buffer, got, err);
            result.Written += put;
            if (seen && put > 0) seen(buffer, put);
            if (hashes) slot.Give(put);
            if (put < got) {
                if (!IsFull(err) && err != EFBIG) return endWrite(err);
                // The rest goes to the next write, or to the next file.
                if (::lseek(source, -static_cast<off_t>(got - put), SEEK_CUR) < 0) return endRead(errno);
                if (!writeBack.Written(chunkStart, result.Written - chunkStart, error)) return endWrite(error);
                // A size cap is exact: no smaller write goes past it.
                if (err == EFBIG) return endFull(coFileTooLarge, ERROR_FILE_TOO_LARGE);
                if (got > 1) {
                    fits = std::max<std::uint64_t>(1, (got - put) / 2);
                    continue;
                }
                return endFull(coDiskFull, ERROR_DISK_FULL);
            }
        }
        if (!writeBack.Written(chunkStart, result.Written - chunkStart, error)) return endWrite(error);
        adapt(started);
        if (progress && result.Written < size) progress(result.Written);
    }
    // The final flush is a step of its own: a copy stopped before it starts none.
    between();
    if (!writeBack.Finish(error)) return endWrite(error);
    return result;
}
