// A slow disk for the GUI-stall run: with MORCELOR_BENCH_SLOW_DIR set, every whole-file
// flush of a file under that directory takes MORCELOR_BENCH_SLOW_MS, as on a disk that
// answers each write in that time (a worn stick, a floppy). The program's layer is linked
// into this binary, so its calls come here first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace {

int DelayMs() {
    static const int ms = [] {
        const char* v = std::getenv("MORCELOR_BENCH_SLOW_MS");
        return v ? std::atoi(v) : 0;
    }();
    return ms;
}

void Wait(int fd) {
    static const char* const dir = std::getenv("MORCELOR_BENCH_SLOW_DIR");
    if (!dir || DelayMs() <= 0) return;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0 || std::strncmp(target, dir, std::strlen(dir)) != 0) return;
    ::usleep(static_cast<useconds_t>(DelayMs()) * 1000);
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    Wait(fd);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
    Wait(fd);
    return real(fd);
}
