// The lock of a folder that a split writes to (layer-internal): a flock on the folder
// itself, which leaves nothing on the medium and goes with its process. Anyone who may
// read the folder can take that flock: one held by a process that could not write the
// folder counts for nothing, and the writers then meet at a lock file there,
// ".morcelor.lock", made with O_EXCL (so by writers only) and flocked; a leftover of it
// whose holder has ended is taken over.
#pragma once

#include <string>

#include <sys/types.h>

namespace platform_detail {

constexpr const char* kLockFileName = ".morcelor.lock";

// Who holds a lock, as far as this system shows it: pid 0 when it cannot tell.
struct LockHolder {
    pid_t pid = 0;
    std::string program;
    std::string user;
};

struct FolderLock {
    enum State { Held, Busy, Failed } state = Failed;
    int fd = -1;       // Held: the folder or its lock file, open and flocked
    int error = 0;     // Failed: errno
    LockHolder holder; // Busy
};

// Its program, user and process id, as far as /proc shows them.
LockHolder DescribeHolder(pid_t pid);

// Takes the lock of `folder`.
FolderLock TakeFolderLock(const std::string& folder);
// Whether a writer of `folder` holds its lock now (nothing is taken or made).
bool FolderLockBusy(const std::string& folder, LockHolder& holder);
// Gives back a lock that TakeFolderLock took: a lock file goes, if it is still this one.
void DropFolderLock(const std::string& folder, int fd);

}  // namespace platform_detail
