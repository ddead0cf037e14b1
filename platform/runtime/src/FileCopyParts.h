// What the copy engine's copy (FileCopy.cpp) and its read-back (FileCopyCompare.cpp) share
// (layer-internal).
#pragma once

#include <platform/HashStage.h>
#include <platform/WinBase.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace platform_detail {

// The copier's own buffer, which the comparisons also use.
constexpr std::size_t kCopyBufferSize = 4u << 20;

inline DWORD ReadError(int err) { return err == EIO ? ERROR_READ_FAULT : ErrorFromErrno(err); }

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

}  // namespace platform_detail
