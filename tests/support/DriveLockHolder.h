// A drive's writer lock held by another process of the tests, as another split would
// hold it, maybe as another user or from a sandbox with a network of its own.
#pragma once

#include <platform/SysUtils.h>

#include <sys/types.h>

class DriveLockHolder {
public:
    struct Options {
        int uid = -1;             // the child runs as this user when not negative
        bool leave = false;       // the child ends at once, without giving the lock back
        bool ownNetwork = false;  // the child has a network namespace of its own
        bool use = false;         // the child then uses the drive, as a split its medium
    };
    // Takes the lock of `root` in a child process, which keeps it until Release or the
    // destructor (unless it leaves).
    explicit DriveLockHolder(const char* root, int uid = -1, bool leave = false);
    DriveLockHolder(const char* root, const Options& options);
    ~DriveLockHolder();
    DriveLockHolder(const DriveLockHolder&) = delete;
    DriveLockHolder& operator=(const DriveLockHolder&) = delete;

    // What the child's LockDrive gave; dlFailed too when the child could not run.
    TDriveLockState State() const { return state_; }
    // Whether the child's use of the drive went through (with Options::use).
    bool Used() const { return used_; }
    pid_t Pid() const { return child_; }
    // Ends the child, which lets the lock go first (unless it left).
    void Release();

private:
    pid_t child_ = -1;
    int done_ = -1;
    TDriveLockState state_ = dlFailed;
    bool used_ = false;
};
