// One read of a file in flight while the caller works on the previous one (layer-internal):
// the medium keeps reading while the bytes it gave are compared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform_detail {

// Linux native asynchronous I/O, which direct I/O (O_DIRECT) makes truly asynchronous.
// Where the kernel gives none, each read is made when its bytes are asked for.
class ReadAhead {
public:
    ReadAhead();
    // A read still in flight is awaited: its buffer may then go. The kernel's context
    // stays with the process, for its next read.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading `count` bytes at `offset` into `buffer`; for a direct handle all three
    // aligned to the medium's block. One read at a time: Wait for it before the next.
    void Start(int fd, char* buffer, std::size_t count, std::int64_t offset);
    // The bytes the read gave (fewer only at the end of the file); on a failure, those
    // before it, with `err` set.
    std::size_t Wait(int& err);

private:
    unsigned long context_ = 0;   // aio_context_t; 0 when the kernel gave none
    bool pending_ = false;
    bool submitted_ = false;
    int fd_ = -1;
    char* buffer_ = nullptr;
    std::size_t count_ = 0;
    std::int64_t offset_ = 0;
};

}  // namespace platform_detail
