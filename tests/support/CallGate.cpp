// The gate replaces unlink, fsync and sync_file_range for the whole test program: the
// program's layer is linked statically into it, so its calls come here first.
#include "CallGate.h"

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
std::optional<callgate::Call> gArmed;
std::string gSuffix;
bool gHolding = false;
std::optional<callgate::Call> gFailing;
std::string gFailSuffix;
int gFailError = 0;

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool OnTestThread() {
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// `path` is only worked out while the gate is armed for `call`. False, with errno set,
// when the call is to fail instead.
template <class PathFn>
bool Pass(callgate::Call call, PathFn path) {
    std::unique_lock lock(gMutex);
    if (gFailing && *gFailing == call && EndsWith(path(), gFailSuffix)) {
        gFailing.reset();
        errno = gFailError;
        return false;
    }
    if (!gArmed || *gArmed != call || OnTestThread() || !EndsWith(path(), gSuffix)) return true;
    gHolding = true;
    gChanged.notify_all();
    gChanged.wait(lock, [] { return !gArmed; });
    return true;
}

std::string PathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

template <class F>
F Real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace callgate {

void Arm(Call call, const std::string& suffix) {
    std::lock_guard lock(gMutex);
    gArmed = call;
    gSuffix = suffix;
    gHolding = false;
}

bool Holding() {
    std::lock_guard lock(gMutex);
    return gHolding;
}

void Open() {
    std::lock_guard lock(gMutex);
    gArmed.reset();
    gHolding = false;
    gFailing.reset();
    gChanged.notify_all();
}

void FailNext(Call call, const std::string& suffix, int error) {
    std::lock_guard lock(gMutex);
    gFailing = call;
    gFailSuffix = suffix;
    gFailError = error;
}

}  // namespace callgate

extern "C" int unlink(const char* path) {
    static const auto real = Real<int (*)(const char*)>("unlink");
    if (!Pass(callgate::Call::Unlink, [path] { return std::string(path ? path : ""); })) return -1;
    return real(path);
}

extern "C" int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    if (!Pass(callgate::Call::Fsync, [fd] { return PathOf(fd); })) return -1;
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = Real<int (*)(int)>("fdatasync");
    if (!Pass(callgate::Call::Fsync, [fd] { return PathOf(fd); })) return -1;
    return real(fd);
}

// A piece's data goes out chunk by chunk through this call.
extern "C" int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
    static const auto real = Real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (!Pass(callgate::Call::FlushRange, [fd] { return PathOf(fd); })) return -1;
    return real(fd, offset, count, flags);
}
