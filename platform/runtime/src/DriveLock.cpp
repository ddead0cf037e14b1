// The drive's writer lock: one split at a time on a medium, across processes, users and
// sandboxes.
//
// The lock is a file on the medium (DriveLockFile): only who may write the medium can
// make it, every way of reaching the medium finds the same file, and it is no name of a
// network namespace. A removable medium is locked when the split uses it, since the one
// in the drive at the start is not yet the split's and must stay free to be taken out,
// and let go before it is unmounted. Within the process, the drive's keys keep two
// windows off one drive before any medium is in it.
#include <platform/SysUtils.h>
#include <platform/WinBase.h>

#include <runtime/DrivePaths.h>

#include "DriveLockFile.h"
#include "PathForIo.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using platform_detail::DrivePlace;
using platform_detail::FolderLock;
using platform_detail::LockHolder;

namespace {

// A drive held by this process, and the medium lock it has now.
struct Held {
    std::string root;
    std::vector<std::string> keys;
    std::mutex mutex;      // what follows
    int fd = -1;           // the lock file, when a medium is locked
    std::string folder;    // that medium's folder
    dev_t dev = 0;         // and the folder as an object
    ino_t ino = 0;
    std::thread::id taker; // the thread that took it
};

std::mutex gHeldMutex;
std::map<int, std::shared_ptr<Held>> gHeld;
int gNextHandle = 1;
std::atomic<int> gHeldCount{0};
// The holder of the lock that last kept this thread off a medium.
thread_local TDriveLock gLastRefusal;

TDriveLock Failed(DWORD error) {
    TDriveLock lock;
    lock.State = dlFailed;
    lock.Error = error;
    return lock;
}

TDriveLock Busy(const LockHolder& holder) {
    TDriveLock lock;
    lock.State = dlBusy;
    lock.Error = ERROR_DRIVE_LOCKED;
    lock.HolderProgram = holder.program;
    lock.HolderUser = holder.user;
    lock.HolderPid = static_cast<int>(holder.pid);
    return lock;
}

std::optional<DrivePlace> PlaceOf(const std::string& root) {
    const platform_detail::DriveIdentifier identify = platform_detail::CurrentDriveIdentifier();
    if (identify) return identify(root);
    // Without drives, a root is its own place and has no medium.
    DrivePlace place;
    place.keys.push_back("root:" + root);
    return place;
}

// Errors that say this process may not write the medium: the writes will say so in
// their own words, and the lock is tried again with the next use.
bool CannotWriteThere(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT;
}

// Locks `folder` for `held`, letting go of the medium it had. Under held.mutex.
FolderLock Relock(Held& held, const std::string& folder, const struct stat& st) {
    if (held.fd >= 0) {
        platform_detail::DropFolderLock(held.folder, held.fd);
        held.fd = -1;
    }
    FolderLock lock = platform_detail::TakeFolderLock(folder);
    if (lock.state == FolderLock::Held) {
        held.fd = lock.fd;
        held.folder = folder;
        held.dev = st.st_dev;
        held.ino = st.st_ino;
        held.taker = std::this_thread::get_id();
    }
    return lock;
}

void LetGo(Held& held) {
    std::lock_guard lock(held.mutex);
    platform_detail::DropFolderLock(held.folder, held.fd);
    held.fd = -1;
}

std::shared_ptr<Held> HeldDriveOf(const std::string& name) {
    if (gHeldCount.load() == 0 || !platform_detail::HasDriveLetter(name)) return nullptr;
    const auto letter = std::toupper(static_cast<unsigned char>(name[0]));
    std::lock_guard lock(gHeldMutex);
    for (const auto& [handle, held] : gHeld)
        if (std::toupper(static_cast<unsigned char>(held->root[0])) == letter) return held;
    return nullptr;
}

}  // namespace

TDriveLock LockDrive(const AnsiString& root) {
    const std::optional<DrivePlace> place = PlaceOf(root);
    if (!place || place->keys.empty()) return Failed(ERROR_PATH_NOT_FOUND);
    auto held = std::make_shared<Held>();
    held->root = root;
    held->keys = place->keys;
    {
        std::lock_guard lock(gHeldMutex);
        for (const auto& [handle, other] : gHeld)
            for (const std::string& key : place->keys)
                if (std::find(other->keys.begin(), other->keys.end(), key) != other->keys.end()) {
                    return Busy(platform_detail::DescribeHolder(::getpid()));
                }
    }
    if (!place->folder.empty()) {
        LockHolder holder;
        if (place->mediaChange) {
            // Only looked at: the medium in the drive may not be the split's first.
            if (platform_detail::FolderLockBusy(place->folder, holder)) return Busy(holder);
        } else {
            struct stat st {};
            if (::stat(place->folder.c_str(), &st) != 0) return Failed(ErrorFromErrno(errno));
            std::lock_guard lock(held->mutex);
            const FolderLock taken = Relock(*held, place->folder, st);
            if (taken.state == FolderLock::Busy) return Busy(taken.holder);
            if (taken.state == FolderLock::Failed && !CannotWriteThere(taken.error))
                return Failed(ErrorFromErrno(taken.error));
        }
    }
    std::lock_guard lock(gHeldMutex);
    // Another window may have taken the same drive meanwhile.
    for (const auto& [handle, other] : gHeld)
        for (const std::string& key : place->keys)
            if (std::find(other->keys.begin(), other->keys.end(), key) != other->keys.end()) {
                LetGo(*held);
                return Busy(platform_detail::DescribeHolder(::getpid()));
            }
    TDriveLock result;
    result.State = dlHeld;
    result.Handle = gNextHandle++;
    gHeld[result.Handle] = std::move(held);
    gHeldCount.store(static_cast<int>(gHeld.size()));
    return result;
}

void UnlockDrive(int handle) {
    if (handle < 0) return;
    std::shared_ptr<Held> held;
    {
        std::lock_guard lock(gHeldMutex);
        const auto it = gHeld.find(handle);
        if (it == gHeld.end()) return;
        held = std::move(it->second);
        gHeld.erase(it);
        gHeldCount.store(static_cast<int>(gHeld.size()));
    }
    LetGo(*held);
}

TDriveLock LastDriveLockHolder() { return gLastRefusal; }

namespace platform_detail {

DWORD HoldMediumLock(const std::string& name) {
    const std::shared_ptr<Held> held = HeldDriveOf(name);
    if (!held) return 0;
    const std::optional<DrivePlace> place = PlaceOf(held->root);
    if (!place || place->folder.empty()) return 0;
    struct stat st {};
    if (::stat(place->folder.c_str(), &st) != 0) return 0;
    std::lock_guard lock(held->mutex);
    if (held->fd >= 0 && held->dev == st.st_dev && held->ino == st.st_ino) {
        // Its latest user is the thread that lets it go before asking for a disk.
        held->taker = std::this_thread::get_id();
        return 0;
    }
    const FolderLock taken = Relock(*held, place->folder, st);
    if (taken.state == FolderLock::Busy) {
        gLastRefusal = Busy(taken.holder);
        return ERROR_DRIVE_LOCKED;
    }
    if (taken.state == FolderLock::Failed && !CannotWriteThere(taken.error)) return ErrorFromErrno(taken.error);
    return 0;
}

void LetMediumLockGo(const std::string& root) {
    if (const std::shared_ptr<Held> held = HeldDriveOf(root)) LetGo(*held);
}

void LetThisThreadsMediumLocksGo() {
    if (gHeldCount.load() == 0) return;
    std::vector<std::shared_ptr<Held>> all;
    {
        std::lock_guard lock(gHeldMutex);
        for (const auto& [handle, held] : gHeld) all.push_back(held);
    }
    for (const auto& held : all) {
        std::lock_guard lock(held->mutex);
        if (held->fd < 0 || held->taker != std::this_thread::get_id()) continue;
        platform_detail::DropFolderLock(held->folder, held->fd);
        held->fd = -1;
    }
}

}  // namespace platform_detail
