/*
 * Runs a FUSE server program as a child process and ties its mount to the object's life. The
 * constructor makes a temporary mount folder, forks, and reads the child's output through a pipe
 * until it prints "ready"; whatever goes wrong before that ends as text in missing_. Fail() only
 * signals the running server, while Abort() detaches the mount, kills the server and reaps it, and
 * the destructor goes through Abort() before removing the folder.
 */
#include "SlowStore.h"


#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

SlowStore::SlowStore(const std::string& delay, bool later) {
#ifndef MORCELOR_TEST_STORE
    (void)delay;
    (void)later;
    missing_ = "libfuse3 was not there when the tests were built (Debian libfuse3-dev, fuse3)";
#else
    char pattern[] = "/tmp/morcel-store-XXXXXX";
    if (!mkdtemp(pattern)) {
        missing_ = std::string("no temporary folder: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        missing_ = "no pipe";
        return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Gone with the test: its mount's waiters are then freed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, in which case no death signal would
        // come; a changed parent pid shows it.
        if (getppid() != parent) _exit(127);
        // The copies made by dup2 do not carry O_CLOEXEC, so the program keeps its output on the
        // pipe while the two original descriptors close at exec.
        dup2(out[1], 1);
        dup2(out[1], 2);
        const char* program = MORCELOR_TEST_STORE;
        if (later) execl(program, program, dir_.c_str(), delay.c_str(), "--later", nullptr);
        else execl(program, program, dir_.c_str(), delay.c_str(), nullptr);
        _exit(127);
    }
    // With the parent's copy of the write end closed, read returns 0 as soon as the child is gone,
    // instead of the loop lasting the full ten seconds. A failed fork ends the same way, with "no
    // answer".
    close(out[1]);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search covers all the text so far, since one read may bring only part of the line. The
    // short poll lets the deadline be checked about every 100 ms.
    while (said.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (said.find("ready\n") == std::string::npos)
        missing_ = "the FUSE store could not be mounted: " + (said.empty() ? std::string("no answer") : said);
#endif
}

void SlowStore::Fail() const {
    if (pid_ > 0) kill(pid_, SIGUSR1);
}

void SlowStore::Abort() {
    // Covers a fork that failed or never happened, and a second call: the destructor calls this
    // again after a test's own Abort().
    if (pid_ <= 0) return;
    // Detached first, so that nothing new reaches it; the server's end then fails every
    // request left unanswered.
    umount2(dir_.c_str(), MNT_DETACH);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

SlowStore::~SlowStore() {
    Abort();
    if (!dir_.empty()) {
        // Abort() returns early when there is no child, so the folder is detached here too; rmdir
        // works only on an empty folder that is no mount point.
        umount2(dir_.c_str(), MNT_DETACH);
        rmdir(dir_.c_str());
    }
}
