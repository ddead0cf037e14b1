#include "ReadAhead.h"

#include "Retry.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform_detail {

namespace {

// Reads until `count` bytes, the end of the file or an error.
std::size_t ReadRest(int fd, char* buffer, std::size_t count, std::int64_t offset, int& err) {
    err = 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = RetryOnInterrupt(
            [&] { return ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done)); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            if (n < 0) err = errno;
            break;
        }
    }
    return done;
}

// Setting up a context takes the kernel long, and destroying one longer still (it waits
// for a grace period, about 30 ms): the process keeps every context it made, for its next
// reads on any thread, and the kernel takes them all at once when the process ends. So a
// worker's end never waits on them, nor does a thread that joins it.
std::mutex gMutex;
std::vector<aio_context_t>& gFree = *new std::vector<aio_context_t>;   // under gMutex

}  // namespace

ReadAhead::ReadAhead() {
    {
        std::lock_guard lock(gMutex);
        if (!gFree.empty()) {
            context_ = gFree.back();
            gFree.pop_back();
            return;
        }
    }
    aio_context_t context = 0;
    // Refused where the kernel has no asynchronous I/O, or its table is full (aio-max-nr).
    if (::syscall(SYS_io_setup, 1, &context) == 0) context_ = context;
}

ReadAhead::~ReadAhead() {
    if (context_ == 0) return;
    if (submitted_) {
        io_event event{};
        RetryOnInterrupt([&] { return ::syscall(SYS_io_getevents, context_, 1L, 1L, &event, nullptr); });
    }
    std::lock_guard lock(gMutex);
    gFree.push_back(context_);
}

void ReadAhead::Start(int fd, char* buffer, std::size_t count, std::int64_t offset) {
    fd_ = fd;
    buffer_ = buffer;
    count_ = count;
    offset_ = offset;
    pending_ = true;
    submitted_ = false;
    if (context_ == 0) return;
    iocb request{};
    request.aio_lio_opcode = IOCB_CMD_PREAD;
    request.aio_fildes = static_cast<std::uint32_t>(fd);
    request.aio_buf = reinterpret_cast<std::uint64_t>(buffer);
    request.aio_nbytes = count;
    request.aio_offset = offset;
    iocb* requests[1] = {&request};
    // Not taken (a file system without it): read when asked for.
    submitted_ = RetryOnInterrupt([&] { return ::syscall(SYS_io_submit, context_, 1L, requests); }) == 1;
}

std::size_t ReadAhead::Wait(int& err) {
    err = 0;
    if (!pending_) return 0;
    pending_ = false;
    std::size_t got = 0;
    if (submitted_) {
        submitted_ = false;
        io_event event{};
        if (RetryOnInterrupt([&] { return ::syscall(SYS_io_getevents, context_, 1L, 1L, &event, nullptr); }) != 1) {
            err = errno;
            return 0;
        }
        if (event.res < 0) {
            err = static_cast<int>(-event.res);
            return 0;
        }
        got = static_cast<std::size_t>(event.res);
        // Whole and short: the end of the file, or a part a plain read completes (with its
        // error, if that is what stopped it).
        if (got == count_ || got % 4096 != 0) return got;
    }
    return got + ReadRest(fd_, buffer_ + got, count_ - got, offset_ + static_cast<std::int64_t>(got), err);
}

}  // namespace platform_detail
