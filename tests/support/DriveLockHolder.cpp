#include "DriveLockHolder.h"

#include "Processes.h"

#include <unistd.h>

DriveLockHolder::DriveLockHolder(const char* root, int uid, bool leave) {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(done) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0))
            ::_exit(2);
        const char state = static_cast<char>(LockDrive(root).State);
        if (::write(ready[1], &state, 1) != 1 || leave) ::_exit(0);
        char go = 0;
        // Held until the parent closes its end (or ends).
        while (::read(done[0], &go, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char state = 0;
    if (child_ > 0 && ::read(ready[0], &state, 1) == 1) state_ = static_cast<TDriveLockState>(state);
    ::close(ready[0]);
    if (leave) Release();
}

DriveLockHolder::~DriveLockHolder() { Release(); }

void DriveLockHolder::Release() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (child_ > 0) WaitForExit(child_);
    child_ = -1;
}
