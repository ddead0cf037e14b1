// A store that is slow or hung, as a real file system (FUSE): the root answers at once,
// but every lookup and attribute request below it answers only after <delay> ms, or
// never ("hung") until the file system is unmounted, as a dying disk or a share whose
// server went away does. Its one folder, "disque", holds one small file.
//
//   morcelor_hungstore <mountpoint> <delay ms | hung> [--later]
//
// With --later it answers at once until it gets SIGUSR1: the program can start on a
// healthy store that fails afterwards. Prints "ready" once mounted; SIGTERM unmounts.
// Nothing is cached by the kernel, so every path walk below the root reaches us.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr fuse_ino_t kRoot = FUSE_ROOT_ID;
constexpr fuse_ino_t kFolder = 2;
constexpr fuse_ino_t kFile = 3;
const char kFolderName[] = "disque";
const char kFileName[] = "morceau.001";
const char kContent[] = "Un morceau sur un support qui ne répond plus.\n";

int gDelayMs = 0;
bool gHung = false;
std::atomic<bool> gArmed{true};

// Replies put off until their time: one thread answers them in order (all wait the same).
std::mutex gMutex;
std::condition_variable gWake;
std::deque<std::pair<Clock::time_point, std::function<void()>>> gLater;
bool gStopping = false;

void Replier() {
    std::unique_lock lock(gMutex);
    for (;;) {
        gWake.wait(lock, [] { return gStopping || !gLater.empty(); });
        if (gStopping) return;
        auto [when, reply] = gLater.front();
        if (gWake.wait_until(lock, when, [] { return gStopping; })) return;
        gLater.pop_front();
        lock.unlock();
        reply();
        lock.lock();
    }
}

// Answers now, later or never, as the store is.
void Answer(std::function<void()> reply) {
    if (!gArmed) {
        reply();
        return;
    }
    if (gHung) return;   // the request stays with the kernel until the unmount
    {
        std::lock_guard lock(gMutex);
        gLater.emplace_back(Clock::now() + std::chrono::milliseconds(gDelayMs), std::move(reply));
    }
    gWake.notify_one();
}

struct stat Attr(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_mtime = st.st_atime = st.st_ctime = 1700000000;
    if (ino == kFile) {
        st.st_mode = S_IFREG | 0644;
        st.st_nlink = 1;
        st.st_size = sizeof kContent - 1;
    } else {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    }
    return st;
}

fuse_ino_t Child(fuse_ino_t parent, const char* name) {
    if (parent == kRoot && std::strcmp(name, kFolderName) == 0) return kFolder;
    if (parent == kFolder && std::strcmp(name, kFileName) == 0) return kFile;
    return 0;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const fuse_ino_t ino = Child(parent, name);
    Answer([req, ino] {
        if (!ino) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param e {};
        e.ino = ino;
        e.attr = Attr(ino);
        fuse_reply_entry(req, &e);   // timeouts 0: asked again next time
    });
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != kFolder && ino != kFile && ino != kRoot) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const auto reply = [req, ino] {
        const struct stat st = Attr(ino);
        fuse_reply_attr(req, &st, 0);
    };
    if (ino == kRoot) reply();
    else Answer(reply);
}

void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != kRoot && ino != kFolder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    struct Entry { const char* name; fuse_ino_t ino; };
    const Entry entries[] = {{".", ino}, {"..", kRoot}, {ino == kRoot ? kFolderName : kFileName, ino == kRoot ? kFolder : kFile}};
    char buf[1024];
    size_t used = 0;
    for (off_t i = off; i < off_t(std::size(entries)); ++i) {
        const struct stat st = Attr(entries[i].ino);
        const size_t need = fuse_add_direntry(req, buf + used, std::min(size, sizeof buf) - used, entries[i].name, &st, i + 1);
        if (used + need > std::min(size, sizeof buf)) break;
        used += need;
    }
    fuse_reply_buf(req, buf, used);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != kFile) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const size_t length = sizeof kContent - 1;
    const size_t from = std::min<size_t>(size_t(off), length);
    fuse_reply_buf(req, kContent + from, std::min(size, length - from));
}

void Arm(int) { gArmed = true; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--later") != 0)) {
        std::fprintf(stderr, "usage: %s <mountpoint> <delay ms | hung> [--later]\n", argv[0]);
        return 2;
    }
    const char* mountpoint = argv[1];
    gHung = std::strcmp(argv[2], "hung") == 0;
    gDelayMs = gHung ? 0 : std::atoi(argv[2]);
    gArmed = argc < 4;
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction arm {};
    arm.sa_handler = Arm;
    sigaction(SIGUSR1, &arm, nullptr);

    fuse_lowlevel_ops ops {};
    ops.lookup = Lookup;
    ops.getattr = Getattr;
    ops.readdir = Readdir;
    ops.read = Read;
    char program[] = "morcelor_hungstore", dashO[] = "-o", options[] = "fsname=morcelor-store,subtype=morcelor,ro";
    char* fuseArgv[] = {program, dashO, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!se) {
        std::printf("error: the FUSE session could not be made\n");
        return 1;
    }
    if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, mountpoint) != 0) {
        std::printf("error: mounting on %s failed\n", mountpoint);
        std::fflush(stdout);
        fuse_session_destroy(se);
        return 1;
    }
    std::thread replier(Replier);
    std::printf("ready\n");
    std::fflush(stdout);
    const int ended = fuse_session_loop(se);
    {
        std::lock_guard lock(gMutex);
        gStopping = true;
    }
    gWake.notify_one();
    replier.join();
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return ended < 0 ? 1 : 0;
}
