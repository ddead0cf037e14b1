// A file system that holds no file past a size (FAT's 4 GiB), at a size small enough for
// test disks: RLIMIT_FSIZE makes any file system answer as such a one does (EFBIG).
#pragma once

#include <sys/resource.h>

// The process writes no file past `bytes` while this lives. The program's start-up
// (InitPlatform, as in the real program) ignores the signal that would end it, so that
// writes fail with EFBIG instead: without that, the cases that use this kill the test
// program.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit cap = old_;
        cap.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
    }
    ~FileSizeCap() { ::setrlimit(RLIMIT_FSIZE, &old_); }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    bool Ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};
