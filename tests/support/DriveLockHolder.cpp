/*
 * Forks a child that takes the lock, reports over one pipe and, unless told to leave, blocks
 * reading a second one. The constructor waits for the report or the pipe's end, so the state is
 * settled when it returns. Release closes the second pipe, which wakes the child, and then waits
 * for its exit.
 */
#include "DriveLockHolder.h"

#include "Processes.h"

#include <platform/WinBase.h>

#include <sched.h>
#include <unistd.h>

DriveLockHolder::DriveLockHolder(const char* root, int uid, bool leave)
    : DriveLockHolder(root, Options{uid, leave, false, false}) {}

DriveLockHolder::DriveLockHolder(const char* root, const Options& options) {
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
        if (options.ownNetwork && ::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        const int uid = options.uid;
        // The group changes first, since a process that has given up root may no longer change it.
        if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0))
            ::_exit(2);
        const TDriveLock lock = LockDrive(root);
        char answer[2] = {static_cast<char>(lock.State), 0};
        if (options.use) {
            std::uint64_t free = 0;
            answer[1] = GetDiskFreeSpaceExA(root, &free, nullptr, nullptr) ? 1 : 0;
        }
        if (::write(ready[1], answer, 2) != 2 || options.leave) ::_exit(0);
        char go = 0;
        // Held until the parent closes its end (or ends).
        while (::read(done[0], &go, 1) > 0) {
        }
        // Let go as a split that ends does.
        UnlockDrive(lock.Handle);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char answer[2] = {};
    // A child that exits early writes nothing, so read gives 0 and state_ stays dlFailed.
    if (child_ > 0 && ::read(ready[0], answer, 2) == 2) {
        state_ = static_cast<TDriveLockState>(answer[0]);
        used_ = answer[1] != 0;
    }
    ::close(ready[0]);
    if (options.leave) Release();
}

DriveLockHolder::~DriveLockHolder() { Release(); }

void DriveLockHolder::Release() {
    // Closing comes before the wait, or the child would stay blocked in read and never exit.
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (child_ > 0) WaitForExit(child_);
    child_ = -1;
}
