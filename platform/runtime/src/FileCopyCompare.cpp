// The copy engine's read-back: a target compared with its source as the medium holds it,
// direct reads in flight while the processor compares, the matched bytes to the hashes.
#include <platform/FileCopy.h>

#include <platform/HashStage.h>
#include <platform/WinBase.h>

#include "FileCopyParts.h"
#include "ReadAhead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using platform_detail::HeldSlot;
using platform_detail::ReadError;

namespace {

constexpr std::size_t kBufferSize = platform_detail::kCopyBufferSize;

// How a comparison ends: for a side that could not be read, the read's errno, or 0 when
// the source ended before its bytes.
TCompareResult Ended(TCompareResult& result, TCompareOutcome outcome, int err) {
    result.Outcome = outcome;
    result.Error = outcome == cmDiffers ? 0 : err != 0 ? ReadError(err) : ERROR_READ_FAULT;
    result.Errno = err;
    return result;
}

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
    auto end = [&result](TCompareOutcome outcome, int err) { return Ended(result, outcome, err); };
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
        if (err != 0) return end(cmTargetUnreadable, err);
        const char* const mine = buffer + slot * kStretch;
        for (std::size_t done = 0; done < got;) {
            const std::size_t count = std::min(kWindow, got - done);
            const auto at = static_cast<std::int64_t>(result.Same);
            const std::size_t expected = ReadAt(source, window, count, sourceOffset + at, err);
            if (err != 0 || expected < count)
                return end(cmSourceUnreadable, err);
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
    auto end = [&result](TCompareOutcome outcome, int err) { return Ended(result, outcome, err); };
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
        if (err != 0) return end(cmTargetUnreadable, err);
        const char* const mine = slots[i]->Bytes();
        std::size_t same = 0;
        while (same < got) {
            const std::size_t count = std::min(kWindow, got - same);
            const std::size_t expected =
                ReadAt(source, window, count, sourceOffset + at + static_cast<std::int64_t>(same), err);
            if (err != 0 || expected < count)
                return end(cmSourceUnreadable, err);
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
    auto end = [&result](TCompareOutcome outcome, int err) { return Ended(result, outcome, err); };
    while (result.Same < size) {
        between();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(chunk_, stretch), size - result.Same));
        const auto at = static_cast<std::int64_t>(result.Same);
        ::posix_fadvise(target, static_cast<off_t>(targetOffset + at + static_cast<std::int64_t>(want)),
                        static_cast<off_t>(want), POSIX_FADV_WILLNEED);
        int err = 0;
        const std::size_t got = ReadAt(target, mine, want, targetOffset + at, err);
        if (err != 0) return end(cmTargetUnreadable, err);
        const std::size_t expected = ReadAt(source, theirs, got, sourceOffset + at, err);
        if (err != 0 || expected < got) return end(cmSourceUnreadable, err);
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
