// The copy engine: sendfile where the kernel can, a buffer where it cannot, media that
// fill up or cap a file's size, write-back chunk by chunk.
#include <platform/FileCopy.h>

#include <platform/HashStage.h>

#include <platform/WinBase.h>

#include "ReadAhead.h"
#include "Retry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

using platform_detail::RetryOnInterrupt;

namespace {

using Clock = std::chrono::steady_clock;

// Chunks grow on fast media and shrink on slow ones, so that a pause never waits long
// for the chunk under way (a floppy writes about 50 kB/s).
constexpr std::size_t kBufferSize = 4u << 20;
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
DWORD ReadError(int err) { return err == EIO ? ERROR_READ_FAULT : ErrorFromErrno(err); }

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
    bool Written(std::uint64_t offset, std::uint64_t count, DWORD& error) {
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
    bool Finish(DWORD& error) {
        if (RetryOnInterrupt([this] { return ::fdatasync(fd_); }) == 0) return true;
        // Pipes, sockets and some special files have nothing to flush; a regular file
        // that cannot be flushed is not on its medium, and a read-back would read memory.
        const int err = errno;
        struct stat st {};
        if ((err == EINVAL || err == EROFS) && ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) return true;
        error = WriteError(err);
        return false;
    }

private:
    bool Range(std::uint64_t offset, std::uint64_t count, unsigned flags, DWORD& error) {
        const int rc = RetryOnInterrupt([&] {
            return ::sync_file_range(fd_, base_ + static_cast<off_t>(offset), static_cast<off_t>(count), flags);
        });
        // File systems without write-back (tmpfs) and pipes have nothing to flush.
        if (rc == 0 || errno == EINVAL || errno == ESPIPE) return true;
        error = WriteError(errno);
        return false;
    }

    int fd_;
    off_t base_;
    std::uint64_t pendingOffset_ = 0, pendingCount_ = 0;   // started, not yet awaited
};

// Reads up to `count` bytes at `offset`; fewer only at the end of the file. `err` is set
// when a read fails.
std::size_t ReadAt(int fd, char* buffer, std::size_t count, std::int64_t offset, int& err) {
    err = 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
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

// What a read back must come from is the medium: clean cached pages go (a copy's are
// clean once flushed); a file system without a medium (tmpfs) keeps them, as it must.
void DropCachedPages(int fd, std::int64_t offset, std::uint64_t count) {
    ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
}

// Direct I/O reads whole blocks into aligned memory at aligned offsets; the last block
// of a file comes back short. 4 KiB suits every logical block size in use.
constexpr std::size_t kDirectAlign = 4096;

bool IsDirect(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// Reads a target's bytes as its medium holds them: `buffer` aligned and `room` bytes
// long, room for `count` rounded up to a block when the handle reads directly.
std::size_t ReadFromMedium(int fd, bool direct, char* buffer, std::size_t count, std::size_t room,
                           std::int64_t offset, int& err) {
    if (!direct) return ReadAt(fd, buffer, count, offset, err);
    const std::size_t got = ReadAt(fd, buffer, std::min(RoundUp(count, kDirectAlign), room), offset, err);
    return std::min(got, count);
}

// How many of the `count` bytes at `a` and `b` are the same before the first difference.
std::size_t SameBytes(const char* a, const char* b, std::size_t count) {
    // memcmp runs many times faster than a byte loop: only bytes that differ are searched
    // for where.
    if (std::memcmp(a, b, count) == 0) return count;
    return static_cast<std::size_t>(std::mismatch(a, a + count, b).first - a);
}

// Direct reads of 512 KiB, three of them in flight while the one before is compared:
// the medium sees about as much asked at once as a direct read of 2 MiB, which it needs to
// go at its pace, and the buffer's pages that become resident (the check's memory is the
// program's peak) stay few. The source's bytes come from memory, in small windows.
constexpr std::size_t kStretch = 512u << 10;
constexpr int kStretchesAhead = 4;
constexpr std::size_t kWindow = 128u << 10;

// The comparison on a direct handle: stretches of the target read with direct I/O into
// `buffer`, each compared with the source's bytes (read into a window past them) while
// the next ones are read. The medium is never left idle while the processor compares.
TCompareResult CompareDirect(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                             std::uint64_t size, char* buffer, const std::function<void()>& between,
                             const std::function<void(std::uint64_t)>& progress,
                             const std::function<void(const char*, std::size_t)>& matched) {
    static_assert(kStretchesAhead * kStretch + kWindow <= kBufferSize);
    char* const window = buffer + kStretchesAhead * kStretch;
    TCompareResult result;
    auto end = [&result](TCompareOutcome outcome, DWORD error) {
        result.Outcome = outcome;
        result.Error = error;
        return result;
    };
    auto stretchAt = [size](std::uint64_t at) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kStretch, size - at));
    };
    // A stop leaves them awaiting their reads, which go into the copier's buffer.
    platform_detail::ReadAhead ahead[kStretchesAhead];
    std::uint64_t asked = 0;
    auto askNext = [&](int slot) {
        if (asked >= size) return;
        const std::size_t count = stretchAt(asked);
        ahead[slot].Start(target, buffer + slot * kStretch, RoundUp(count, kDirectAlign),
                          targetOffset + static_cast<std::int64_t>(asked));
        asked += count;
    };
    for (int slot = 0; slot < kStretchesAhead; ++slot) askNext(slot);
    for (int slot = 0; result.Same < size; slot = (slot + 1) % kStretchesAhead) {
        between();
        const std::size_t want = stretchAt(result.Same);
        int err = 0;
        const std::size_t got = std::min(ahead[slot].Wait(err), want);
        if (err != 0) return end(cmTargetUnreadable, ReadError(err));
        const char* const mine = buffer + slot * kStretch;
        for (std::size_t done = 0; done < got;) {
            const std::size_t count = std::min(kWindow, got - done);
            const auto at = static_cast<std::int64_t>(result.Same);
            const std::size_t expected = ReadAt(source, window, count, sourceOffset + at, err);
            if (err != 0 || expected < count)
                return end(cmSourceUnreadable, err != 0 ? ReadError(err) : ERROR_READ_FAULT);
            const std::size_t same = SameBytes(mine + done, window, count);
            if (matched && same > 0) matched(window, same);
            result.Same += same;
            if (same < count) return end(cmDiffers, 0);
            done += count;
        }
        if (got < want) return end(cmDiffers, 0);
        askNext(slot);
        if (progress && result.Same < size) progress(result.Same);
    }
    return result;
}

// A slot of the hashes taken for one chunk or stretch: handed over with its bytes, or
// given back unhashed whatever ends the chunk early (an error, a stop).
class HeldSlot {
public:
    explicit HeldSlot(TSha256Stage* hashes) : hashes_(hashes) {}
    ~HeldSlot() { Give(0); }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;

    char* Bytes() {
        if (bytes_ == nullptr) bytes_ = hashes_->Take();
        return bytes_;
    }
    void Give(std::size_t count) {
        if (bytes_ != nullptr) hashes_->Give(std::exchange(bytes_, nullptr), count);
    }

private:
    TSha256Stage* hashes_;
    char* bytes_ = nullptr;
};

// The comparison whose matched bytes go to the hashes: the target's bytes are read into
// the hashes' slots, in stretches that follow the copy's chunk size (larger on fast media,
// never shorter than the direct reads' least), and each stretch that matched is handed to
// the hashes while the next ones are read and compared. On a direct handle every free slot
// is a read in flight.
TCompareResult CompareStaged(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                             std::uint64_t size, bool direct, std::size_t chunk, char* window,
                             TSha256Stage& hashes, const std::function<void()>& between,
                             const std::function<void(std::uint64_t)>& progress) {
    TCompareResult result;
    auto end = [&result](TCompareOutcome outcome, DWORD error) {
        result.Outcome = outcome;
        result.Error = error;
        return result;
    };
    const std::size_t stretch = std::clamp(chunk / kDirectAlign * kDirectAlign, kStretch, hashes.SlotSize());
    auto stretchAt = [size, stretch](std::uint64_t at) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(stretch, size - at));
    };
    if (!direct) {
        DropCachedPages(target, targetOffset, size);
        ::posix_fadvise(target, static_cast<off_t>(targetOffset), static_cast<off_t>(size), POSIX_FADV_SEQUENTIAL);
    }
    // Reads in flight, oldest first; a stop awaits them (the ReadAhead) before their slots
    // go back (the HeldSlot), so the slots are declared first.
    const int depth = direct ? hashes.Slots() : 1;
    std::vector<std::unique_ptr<HeldSlot>> slots;
    for (int i = 0; i < depth; ++i) slots.push_back(std::make_unique<HeldSlot>(&hashes));
    std::unique_ptr<platform_detail::ReadAhead[]> ahead(direct ? new platform_detail::ReadAhead[depth] : nullptr);
    std::uint64_t asked = 0;
    auto askNext = [&](int i) {
        if (!direct || asked >= size) return;
        const std::size_t count = stretchAt(asked);
        ahead[i].Start(target, slots[i]->Bytes(), RoundUp(count, kDirectAlign),
                       targetOffset + static_cast<std::int64_t>(asked));
        asked += count;
    };
    for (int i = 0; i < depth; ++i) askNext(i);
    for (int i = 0; result.Same < size; i = (i + 1) % depth) {
        between();
        const std::size_t want = stretchAt(result.Same);
        const auto at = static_cast<std::int64_t>(result.Same);
        int err = 0;
        std::size_t got = 0;
        if (direct) {
            got = std::min(ahead[i].Wait(err), want);
        } else {
            ::posix_fadvise(target, static_cast<off_t>(targetOffset + at + static_cast<std::int64_t>(want)),
                            static_cast<off_t>(want), POSIX_FADV_WILLNEED);
            got = ReadAt(target, slots[i]->Bytes(), want, targetOffset + at, err);
        }
        if (err != 0) return end(cmTargetUnreadable, ReadError(err));
        const char* const mine = slots[i]->Bytes();
        std::size_t same = 0;
        while (same < got) {
            const std::size_t count = std::min(kWindow, got - same);
            const std::size_t expected =
                ReadAt(source, window, count, sourceOffset + at + static_cast<std::int64_t>(same), err);
            if (err != 0 || expected < count)
                return end(cmSourceUnreadable, err != 0 ? ReadError(err) : ERROR_READ_FAULT);
            const std::size_t matched = SameBytes(mine + same, window, count);
            same += matched;
            if (matched < count) break;
        }
        slots[i]->Give(same);
        result.Same += same;
        if (same < want) return end(cmDiffers, 0);
        askNext(i);
        if (progress && result.Same < size) progress(result.Same);
    }
    return result;
}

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
    auto end = [&result](TCopyOutcome outcome, DWORD error) {
        result.Outcome = outcome;
        result.Error = error;
        return result;
    };
    // A target that takes no more keeps what it holds, flushed.
    auto endFull = [&](TCopyOutcome outcome, DWORD error) {
        DWORD flushError = 0;
        if (!writeBack.Finish(flushError)) return end(coWriteFailed, flushError);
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
    DWORD error = 0;
    while (result.Written < size) {
        between();
        const std::uint64_t chunkStart = result.Written;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, std::min(size - result.Written, fits)));
        // With the hashes, the chunk goes into a slot of theirs, which they keep while the
        // next chunk is copied; waiting for one is not the medium's time.
        HeldSlot slot(hashes);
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
                if (!writeBack.Written(chunkStart, result.Written - chunkStart, error)) return end(coWriteFailed, error);
                return endFull(coFileTooLarge, ERROR_FILE_TOO_LARGE);
            }
            if (err != 0) kernelCopy = false;
        }
        if (want > 0) {
            char* const buffer = hashes ? slot.Bytes() : buffer_.get();
            want = std::min(want, hashes ? hashes->SlotSize() : kBufferSize);
            int err = 0;
            const std::size_t got = ReadSome(source, buffer, want, err);
            if (err != 0) return end(coReadFailed, ReadError(err));
            if (got == 0) return end(coSourceShort, 0);
            const std::size_t put = WriteAll(target, buffer, got, err);
            result.Written += put;
            if (seen && put > 0) seen(buffer, put);
            if (hashes) slot.Give(put);
            if (put < got) {
                if (!IsFull(err) && err != EFBIG) return end(coWriteFailed, WriteError(err));
                // The rest goes to the next write, or to the next file.
                if (::lseek(source, -static_cast<off_t>(got - put), SEEK_CUR) < 0)
                    return end(coReadFailed, ReadError(errno));
                if (!writeBack.Written(chunkStart, result.Written - chunkStart, error))
                    return end(coWriteFailed, error);
                // A size cap is exact: no smaller write goes past it.
                if (err == EFBIG) return endFull(coFileTooLarge, ERROR_FILE_TOO_LARGE);
                if (got > 1) {
                    fits = std::max<std::uint64_t>(1, (got - put) / 2);
                    continue;
                }
                return endFull(coDiskFull, ERROR_DISK_FULL);
            }
        }
        if (!writeBack.Written(chunkStart, result.Written - chunkStart, error)) return end(coWriteFailed, error);
        adapt(started);
        if (progress && result.Written < size) progress(result.Written);
    }
    // The final flush is a step of its own: a copy stopped before it starts none.
    between();
    if (!writeBack.Finish(error)) return end(coWriteFailed, error);
    return result;
}

TCompareResult TFileCopier::Compare(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                                    std::uint64_t size, const std::function<void()>& between,
                                    const std::function<void(std::uint64_t)>& progress,
                                    const std::function<void(const char*, std::size_t)>& matched) {
    // Direct reads need an aligned start; stretches are whole blocks but for the last.
    if (IsDirect(target) && targetOffset % static_cast<std::int64_t>(kDirectAlign) == 0)
        return CompareDirect(source, sourceOffset, target, targetOffset, size, buffer_.get(), between, progress,
                             matched);
    TCompareResult result;
    DropCachedPages(target, targetOffset, size);
    // The medium reads the next stretch while this one is compared.
    ::posix_fadvise(target, static_cast<off_t>(targetOffset), static_cast<off_t>(size), POSIX_FADV_SEQUENTIAL);
    // Two halves of the buffer: the target's bytes and the source's, in small stretches,
    // so that the medium reads ahead meanwhile and the buffer's other pages stay untouched.
    const std::size_t stretch = 512u << 10;
    char* const mine = buffer_.get();
    char* const theirs = buffer_.get() + kBufferSize / 2;
    auto end = [&result](TCompareOutcome outcome, DWORD error) {
        result.Outcome = outcome;
        result.Error = error;
        return result;
    };
    while (result.Same < size) {
        between();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(chunk_, stretch), size - result.Same));
        const auto at = static_cast<std::int64_t>(result.Same);
        ::posix_fadvise(target, static_cast<off_t>(targetOffset + at + static_cast<std::int64_t>(want)),
                        static_cast<off_t>(want), POSIX_FADV_WILLNEED);
        int err = 0;
        const std::size_t got = ReadAt(target, mine, want, targetOffset + at, err);
        if (err != 0) return end(cmTargetUnreadable, ReadError(err));
        const std::size_t expected = ReadAt(source, theirs, got, sourceOffset + at, err);
        if (err != 0 || expected < got) return end(cmSourceUnreadable, err != 0 ? ReadError(err) : ERROR_READ_FAULT);
        const std::size_t same = SameBytes(mine, theirs, got);
        if (matched && same > 0) matched(theirs, same);
        result.Same += same;
        if (same < want) return end(cmDiffers, 0);
        if (progress && result.Same < size) progress(result.Same);
    }
    return result;
}

TCompareResult TFileCopier::Compare(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                                    std::uint64_t size, const std::function<void()>& between,
                                    const std::function<void(std::uint64_t)>& progress, TSha256Stage& hashes) {
    const bool direct = IsDirect(target) && targetOffset % static_cast<std::int64_t>(kDirectAlign) == 0;
    return CompareStaged(source, sourceOffset, target, targetOffset, size, direct, chunk_, buffer_.get(), hashes,
                         between, progress);
}

bool FileReadsBack(int handle, const void* expected, std::size_t count, DWORD& error) {
    error = 0;
    const bool direct = IsDirect(handle);
    if (!direct) DropCachedPages(handle, 0, count);
    // One byte more: a file longer than expected does not read back as it.
    const std::size_t room = RoundUp(count + 1, kDirectAlign);
    void* memory = nullptr;
    if (posix_memalign(&memory, kDirectAlign, room) != 0) throw std::bad_alloc();
    const std::unique_ptr<char, void (*)(void*)> bytes(static_cast<char*>(memory), std::free);
    int err = 0;
    const std::size_t got = ReadFromMedium(handle, direct, bytes.get(), count + 1, room, 0, err);
    if (err != 0) {
        error = ReadError(err);
        return false;
    }
    return got == count && std::memcmp(bytes.get(), expected, count) == 0;
}
