// A store that answers slowly, or not at all, as a real file system (FUSE): the GUI
// thread must never wait on one. Its folder "disque" holds "morceau.001".
#pragma once

#include <string>

#include <sys/types.h>

class SlowStore {
public:
    // `delay`: milliseconds for every lookup below the root, or "hung". With `later`, the
    // store answers at once until Fail().
    SlowStore(const std::string& delay, bool later = false);
    ~SlowStore();
    SlowStore(const SlowStore&) = delete;
    SlowStore& operator=(const SlowStore&) = delete;

    // Why the store is not there (no libfuse3 at build time, no FUSE here), or "".
    const std::string& Missing() const { return missing_; }
    std::string Folder() const { return dir_ + "/disque"; }
    std::string File() const { return Folder() + "/morceau.001"; }
    // From now on, slow or hung.
    void Fail() const;
    // The server gone: whatever waits on the store fails at once.
    void Abort();

private:
    std::string dir_;
    std::string missing_;
    pid_t pid_ = -1;
};
