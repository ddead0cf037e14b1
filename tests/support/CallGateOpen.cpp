// The open gate: open() for the whole test program, failing an open as a store or the
// system may, or playing a file system without nameless files. A file of its own, so that
// only a program that uses it gets it.
// Our own open() must not meet the C library's fortified inline one.
#undef _FORTIFY_SOURCE
#include "CallGate.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

std::mutex gMutex;
std::string gFailSuffix;   // "" when no open is to fail
int gFailError = 0;
std::atomic<bool> gRefuseNameless{false};

// False, with errno set, when this open is to fail.
bool Pass(const char* path, int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE && gRefuseNameless) {
        errno = EOPNOTSUPP;
        return false;
    }
    std::lock_guard lock(gMutex);
    const std::string name = path ? path : "";
    if (gFailSuffix.empty() || name.size() < gFailSuffix.size() ||
        name.compare(name.size() - gFailSuffix.size(), gFailSuffix.size(), gFailSuffix) != 0)
        return true;
    gFailSuffix.clear();
    errno = gFailError;
    return false;
}

}  // namespace

namespace callgate {

void FailNextOpen(const std::string& suffix, int error) {
    std::lock_guard lock(gMutex);
    gFailSuffix = suffix;
    gFailError = error;
}

void RefuseNamelessFiles(bool refuse) { gRefuseNameless = refuse; }

}  // namespace callgate

extern "C" int open(const char* path, int flags, ...) {
    static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (!Pass(path, flags)) return -1;
    return real(path, flags, mode);
}
