// The drive's writer lock: one split at a time on a medium, across processes and users.
//
// Each key of the drive (DriveIdentifier) is a name in Linux's abstract socket
// namespace, bound by a socket of ours for as long as the lock is held. Such a name is
// no file: nobody can plant a link or a file of their own mode at it, it needs no
// directory that another user could write to (so fs.protected_regular does not come
// into it), and it vanishes with its socket, so a crash leaves nothing behind. The only
// way to make a name busy is to keep a socket bound to it, as a split does. The names
// are the SHA-256 of the keys, the same from one build to the next. The namespace is the
// network namespace's: a sandbox with a network of its own sees only its own locks.
#include <platform/Hash.h>
#include <platform/SysUtils.h>
#include <platform/WinBase.h>

#include <runtime/DrivePaths.h>

#include "PathForIo.h"

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The further names of a held lock, by the handle that LockDrive gave.
std::mutex gHeldMutex;
std::map<int, std::vector<int>> gHeld;

void CloseAll(const std::vector<int>& sockets) {
    for (const int s : sockets) ::close(s);
}

TDriveLock Failed(DWORD error) {
    TDriveLock lock;
    lock.State = dlFailed;
    lock.Error = error;
    return lock;
}

// A socket bound to the key's name; -1 with errno set when the name is taken or on error.
int BindName(const std::string& key) {
    TSha256 hash;
    hash.Add(key.data(), key.size());
    // A leading NUL puts the name in the abstract namespace.
    const std::string name = std::string(1, '\0') + "morcelor/drive-lock/" + hash.HexDigest().substr(0, 40);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, name.size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), length) == 0) return s;
    const int err = errno;
    ::close(s);
    errno = err;
    return -1;
}

}  // namespace

TDriveLock LockDrive(const AnsiString& root) {
    const platform_detail::DriveIdentifier identify = platform_detail::CurrentDriveIdentifier();
    const std::optional<std::vector<std::string>> keys =
        identify ? identify(root) : std::optional(std::vector<std::string>{"root:" + std::string(root)});
    if (!keys || keys->empty()) return Failed(ERROR_PATH_NOT_FOUND);
    std::vector<int> sockets;
    for (const std::string& key : *keys) {
        const int s = BindName(key);
        if (s >= 0) {
            sockets.push_back(s);
            continue;
        }
        const int err = errno;
        CloseAll(sockets);
        if (err == EADDRINUSE) {
            TDriveLock busy;
            busy.State = dlBusy;
            busy.Error = ERROR_LOCK_VIOLATION;
            return busy;
        }
        return Failed(ErrorFromErrno(err));
    }
    TDriveLock held;
    held.State = dlHeld;
    held.Handle = sockets.front();
    sockets.erase(sockets.begin());
    std::lock_guard lock(gHeldMutex);
    gHeld[held.Handle] = std::move(sockets);
    return held;
}

void UnlockDrive(int handle) {
    if (handle < 0) return;
    std::vector<int> more;
    {
        std::lock_guard lock(gHeldMutex);
        const auto it = gHeld.find(handle);
        if (it != gHeld.end()) {
            more = std::move(it->second);
            gHeld.erase(it);
        }
    }
    CloseAll(more);
    ::close(handle);
}
