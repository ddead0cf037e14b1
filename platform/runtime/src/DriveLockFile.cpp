// A folder's lock. Its flock arbitrates between splits; /proc/locks tells who holds it,
// so that the holder can be named and one that could not write the folder (anyone may
// flock what they can read) is not obeyed.
#include "DriveLockFile.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform_detail {

namespace {

// Gives up after this many rounds of a file that goes or changes under us.
constexpr int kTries = 8;

std::string LockPath(const std::string& folder) {
    return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + kLockFileName;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The pids /proc/locks shows holding a flock on the file (0 for one this pid namespace
// does not see). The device is the file system's, which may differ from what stat says
// (btrfs subvolumes): the inode decides when no line has both.
std::vector<pid_t> FlockHolders(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    std::vector<pid_t> exact, byInode;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, mode, access, where;
        long pid = -1;
        if (!(in >> id >> kind) || kind == "->" || kind != "FLOCK") continue;
        if (!(in >> mode >> access >> pid >> where)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (inode != file.st_ino) continue;
        byInode.push_back(static_cast<pid_t>(pid));
        if (major == major(file.st_dev) && minor == minor(file.st_dev)) exact.push_back(static_cast<pid_t>(pid));
    }
    return exact.empty() ? byInode : exact;
}

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The file-system identity a process acts with; false when it cannot be read.
bool ReadCredentials(pid_t pid, Credentials& found) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool uid = false, gid = false;
    while (std::getline(status, line)) {
        std::istringstream in(line.substr(line.find(':') == std::string::npos ? 0 : line.find(':') + 1));
        unsigned long r = 0, e = 0, s = 0, fs = 0;
        if (line.rfind("Uid:", 0) == 0 && (in >> r >> e >> s >> fs)) {
            found.uid = static_cast<uid_t>(fs);
            uid = true;
        } else if (line.rfind("Gid:", 0) == 0 && (in >> r >> e >> s >> fs)) {
            found.gid = static_cast<gid_t>(fs);
            gid = true;
        } else if (line.rfind("Groups:", 0) == 0) {
            unsigned long g = 0;
            while (in >> g) found.groups.push_back(static_cast<gid_t>(g));
        }
    }
    return uid && gid;
}

// Whether the process could make files in a folder of this mode and owner (its access
// lists aside). A process it cannot see into is taken as one that could.
bool CouldWrite(pid_t pid, const struct stat& folder) {
    Credentials c;
    if (pid <= 0 || !ReadCredentials(pid, c)) return true;
    if (c.uid == 0) return true;
    if (c.uid == folder.st_uid) return (folder.st_mode & S_IWUSR) != 0;
    bool member = c.gid == folder.st_gid;
    for (const gid_t g : c.groups) member = member || g == folder.st_gid;
    if (member) return (folder.st_mode & S_IWGRP) != 0;
    return (folder.st_mode & S_IWOTH) != 0;
}

}  // namespace

LockHolder DescribeHolder(pid_t pid) {
    LockHolder holder;
    if (pid <= 0) return holder;
    holder.pid = pid;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, holder.program);
    Credentials c;
    if (ReadCredentials(pid, c)) {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(4096);
        if (::getpwuid_r(c.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            holder.user = found->pw_name;
        else holder.user = std::to_string(c.uid);
    }
    return holder;
}

namespace {

// Of the flocks on the lock file, the first held by a process that could write the
// folder: that one is obeyed.
bool WriterHolds(const struct stat& file, const struct stat& folder, LockHolder& holder) {
    for (const pid_t pid : FlockHolders(file)) {
        if (!CouldWrite(pid, folder)) continue;
        holder = DescribeHolder(pid);
        return true;
    }
    return false;
}

FolderLock Fail(int err) {
    FolderLock lock;
    lock.state = FolderLock::Failed;
    lock.error = err;
    return lock;
}

// The lock file, made when a process that may not write the folder holds its flock.
FolderLock TakeLockFile(const std::string& folder, const struct stat& dir) {
    const std::string path = LockPath(folder);
    for (int round = 0; round < kTries; ++round) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            // Non-blocking: a FIFO planted under the name does not hold the open.
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT) continue;   // gone meanwhile
            if (err == ELOOP) return Fail(ELOOP);
            if (err != EACCES) return Fail(err);
            // Another user's lock file: its holder, if any, is known from /proc/locks alone.
            struct stat file {};
            if (::lstat(path.c_str(), &file) != 0) {
                if (errno == ENOENT) return Fail(EACCES);   // not to be made by us
                return Fail(errno);
            }
            FolderLock busy;
            if (WriterHolds(file, dir, busy.holder)) {
                busy.state = FolderLock::Busy;
                return busy;
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errno);
            continue;
        }
        struct stat file {};
        if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size != 0) {
            const int err = S_ISREG(file.st_mode) ? EEXIST : ELOOP;
            ::close(fd);
            // Not a lock file of ours: nothing under that name is touched.
            return Fail(err);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err != EWOULDBLOCK) return Fail(err);
            FolderLock busy;
            if (WriterHolds(file, dir, busy.holder)) {
                busy.state = FolderLock::Busy;
                return busy;
            }
            // Held by no one who may write here: that flock counts for nothing. The file
            // goes, and its holder keeps a flock on a file of no name.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errno);
            continue;
        }
        // Held. The name must still be this file: a holder that was letting go may have
        // removed it between our open and our flock.
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, file)) {
            ::close(fd);
            continue;
        }
        FolderLock held;
        held.state = FolderLock::Held;
        held.fd = fd;
        return held;
    }
    return Fail(EAGAIN);
}

bool LockFileBusy(const std::string& folder, const struct stat& dir, LockHolder& holder) {
    struct stat file {};
    return ::lstat(LockPath(folder).c_str(), &file) == 0 && S_ISREG(file.st_mode) && WriterHolds(file, dir, holder);
}

}  // namespace

FolderLock TakeFolderLock(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    struct stat dir {};
    if (::fstat(fd, &dir) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(err);
    }
    FolderLock lock;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // A lock file made past a foreign flock that has gone since still holds.
        if (LockFileBusy(folder, dir, lock.holder)) {
            ::close(fd);
            lock.state = FolderLock::Busy;
            return lock;
        }
        lock.state = FolderLock::Held;
        lock.fd = fd;
        return lock;
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return Fail(err);
    if (WriterHolds(dir, dir, lock.holder)) {
        lock.state = FolderLock::Busy;
        return lock;
    }
    // Anyone who may read the folder can flock it: one who may not write there is not
    // obeyed, and the writers meet at a lock file instead.
    return TakeLockFile(folder, dir);
}

bool FolderLockBusy(const std::string& folder, LockHolder& holder) {
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return false;
    return WriterHolds(dir, dir, holder) || LockFileBusy(folder, dir, holder);
}

void DropFolderLock(const std::string& folder, int fd) {
    if (fd < 0) return;
    const std::string path = LockPath(folder);
    struct stat mine {}, named {};
    // A lock file goes while still held: another split that opens it meanwhile finds it gone.
    if (::fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
        SameFile(mine, named))
        ::unlink(path.c_str());
    ::close(fd);
}

}  // namespace platform_detail
