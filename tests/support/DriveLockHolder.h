// A drive's writer lock held by another process of the tests, as another split would
// hold it, maybe as another user.
#pragma once

#include <platform/SysUtils.h>

#include <sys/types.h>

class DriveLockHolder {
public:
    // Takes the lock of `root` in a child process, as user `uid` when not negative; the
    // child keeps it until Release or the destructor, or ends at once with `leave`
    // without giving it back.
    explicit DriveLockHolder(const char* root, int uid = -1, bool leave = false);
    ~DriveLockHolder();
    DriveLockHolder(const DriveLockHolder&) = delete;
    DriveLockHolder& operator=(const DriveLockHolder&) = delete;

    // What the child's LockDrive gave; dlFailed too when the child could not run.
    TDriveLockState State() const { return state_; }
    // Ends the child, which lets the lock go with it.
    void Release();

private:
    pid_t child_ = -1;
    int done_ = -1;
    TDriveLockState state_ = dlFailed;
};
