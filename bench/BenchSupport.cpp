/*
 * Takes clock, processor and memory readings, runs commands as child processes, prepares scratch
 * files and mounted file systems, and prints aligned result tables. Spawn is the centre: it forks,
 * drains the child's stdout through a pipe until end of file or a deadline, reaps the child with
 * its resource usage, and stores the key=value words that ChildResult::Num later turns into
 * numbers. LoopExt2 runs its external tools through RunChild, so a failing tool ends the benchmark
 * by way of Die. The formatting helpers at the end reduce lists of per-run samples to medians,
 * ranges and table cells.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {

// The monotonic clock ignores changes of the wall time and is shared by all processes of the
// machine, so a child can subtract a value its parent read.
std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Die(const std::string& what) {
    std::fprintf(stderr, "morcelor_bench: %s\n", what.c_str());
    // _exit flushes no stdio buffer, so lines already printed would be lost without this.
    std::fflush(nullptr);
    _exit(2);
}

// Call it right after the failing call, before anything else can overwrite errno.
void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

// Takes a copy because it sorts. An even count averages the middle two: {20, 1, 10, 2} sorts to 1,
// 2, 10, 20 and gives (2 + 10) / 2 = 6. An empty list gives 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// strtol starts after the six characters of the label, skips the blanks and stops at the unit. The
// result is -1 when no such line is found.
long VmHWMKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double CpuMs(const rusage& u) {
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// RUSAGE_SELF sums all threads of the process, so work done on worker threads is counted too.
double SelfCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuMs(u);
}

// A running total since boot: only the difference between two readings measures a piece of work.
double MachineCpuMs() {
    // cpu  user nice system idle iowait irq softirq steal ...: all but idle and iowait.
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // The stream also fails when the line holds fewer than eight numbers, so a partial sum is not
    // returned.
    if (!in || cpu != "cpu") Die("cannot read /proc/stat");
    // /proc counts in clock ticks; at 100 ticks per second each one is worth 10 ms.
    static const double msPerTick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    return double(user + nice + system + irq + softirq + steal) * msPerTick;
}

// Walks /proc and adds up the threads that descend directly from pid 2, kthreadd, which is the
// parent of the kernel's threads on Linux, along with pid 2 itself.
double KernelThreadsCpuMs() {
    static const double msPerTick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    unsigned long long ticks = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;   // gone meanwhile
        // pid (comm) state ppid ... utime stime: the name may hold spaces and brackets.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // The text after the bracket starts at field 3 of the stat line, so state is field 3 and
        // ppid field 4. The loop then drops fields 5 to 13, which leaves utime (14) and stime (15)
        // next.
        std::istringstream fields(stat.substr(close + 1));
        std::string state, skip;
        long ppid = 0;
        fields >> state >> ppid;
        for (int i = 5; i < 14; ++i) fields >> skip;
        unsigned long long utime = 0, stime = 0;
        fields >> utime >> stime;
        if (pid == "2" || ppid == 2) ticks += utime + stime;
    }
    return double(ticks) * msPerTick;
}

// A missing key is fatal, so a child that printed something else cannot pass as a measurement of
// 0.
double ChildResult::Num(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) Die("child gave no " + key + "; output: " + out);
    return std::strtod(it->second.c_str(), nullptr);
}

namespace {

// The main thread's stack of a child about to be killed, for the reader of the bench. A
// thread waiting in the kernel stops for the debugger only when its call returns: gdb
// attaches first, then `unstick` makes the call fail, and the stack shows who made it.
void PrintStack(pid_t pid, const std::function<void()>& unstick) {
    const char* gdb = std::getenv("MORCELOR_BENCH_GDB");
    if (!gdb || std::strcmp(gdb, "1") != 0) return;
    std::fprintf(stderr, "morcelor_bench: GUI thread of the stuck child %d:\n", int(pid));
    std::fflush(nullptr);
    // timeout bounds the debugger itself: a termination signal after 60 s, a kill 5 s later. grep
    // keeps only the frame lines, which start with '#'.
    const std::string command = "timeout -k 5 60 gdb -p " + std::to_string(pid) +
                                " -batch -ex 'thread apply 1 bt' </dev/null 2>/dev/null | grep '^#' >&2";
    const pid_t shell = fork();
    if (shell < 0) return;
    if (shell == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Gives gdb three seconds to attach while the call is still blocked; unsticking sooner could
    // let the thread run on past the frames of interest.
    usleep(3000000);
    if (unstick) unstick();
    int status = 0;
    while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    // The shell returns the status of grep, the last command of the pipe, so a non-zero status
    // also covers a gdb that ran but printed no frame.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "morcelor_bench: gdb gave no stack\n");
}

// Common body of RunChild and RunChildWithin. A negative limitMs means no deadline, and the child
// then stays in the bench's own process group.
ChildResult Spawn(const std::vector<std::string>& args, int limitMs, const std::function<void()>& unstick) {
    int pipeFd[2];
    // Close-on-exec keeps both pipe ends out of the executed program. The copy that dup2 puts on
    // descriptor 1 does not inherit the flag and stays open as its stdout.
    if (pipe2(pipeFd, O_CLOEXEC) != 0) DieErrno("pipe");
    // Built before the fork, so the child has nothing to allocate between fork and exec. The
    // pointers refer into args, which outlives the call.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    std::int64_t started = NowNs();
    pid_t pid = fork();
    if (pid < 0) DieErrno("fork");
    if (pid == 0) {
        if (limitMs >= 0) {
            // A group of its own, killed whole; and gone if the bench dies first.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after prctl. If the bench ended
            // between fork and that call, the parent pid has already changed, and the child leaves
            // here.
            if (getppid() != parent) _exit(127);
        }
        dup2(pipeFd[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held its own write end open, read would not report end of file after the
    // child's exit.
    close(pipeFd[1]);
    ChildResult r;
    const std::int64_t deadline = limitMs >= 0 ? started + std::int64_t(limitMs) * 1000000 : 0;
    char buf[4096];
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const std::int64_t left = deadline - NowNs();
            if (left <= 0) {
                r.killed = true;
                r.endedAt = NowNs();
                // Must come before the kill, since gdb needs a live process.
                PrintStack(pid, unstick);
                // A negative pid addresses the whole process group. The second kill reaches the
                // child itself even if it has not yet made its group.
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                break;
            }
            // Rounded up so that poll does not wake just short of the deadline: with 2.4 ms left
            // it waits 3 ms.
            waitMs = int(left / 1000000) + 1;
        }
        pollfd p{pipeFd[0], POLLIN, 0};
        const int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno != EINTR) DieErrno("poll");
        // A timeout or an interrupting signal goes back to the top, where the time left is worked
        // out afresh.
        if (ready <= 0) continue;
        const ssize_t n = read(pipeFd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipeFd[0]);
    rusage usage{};
    int status = 0;
    if (!r.killed) {
        while (wait4(pid, &status, 0, &usage) < 0)
            if (errno != EINTR) DieErrno("wait4");
    } else {
        // A call that a file system server has already taken is waited out even by a
        // killed process: without its end within a second, `unstick` ends it.
        auto gone = [&](std::int64_t withinNs) {
            for (const std::int64_t until = NowNs() + withinNs;;) {
                const pid_t got = wait4(pid, &status, WNOHANG, &usage);
                if (got == pid) return true;
                if (got < 0 && errno != EINTR) DieErrno("wait4");
                if (NowNs() > until) return false;
                usleep(10000);
            }
        };
        bool dead = gone(1000000000);
        if (!dead && unstick) {
            unstick();
            dead = gone(5000000000);
        }
        if (!dead) {
            std::fprintf(stderr, "morcelor_bench: child %d still not gone after its kill\n", int(pid));
            // A raw wait status holding just a signal number reads as death by that signal, so the
            // result below becomes 128 + 9 = 137. The usage figures stay zero.
            status = SIGKILL;
        }
    }
    // A killed child had its end noted at the deadline, which keeps the debugger's and the reaping
    // time out of wallMs.
    if (!r.killed) r.endedAt = NowNs();
    r.wallMs = double(r.endedAt - started) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux gives ru_maxrss in KiB. The usage from wait4 also covers descendants the child has
    // waited for, so a shell command accounts for the programs it ran.
    r.maxRssKiB = usage.ru_maxrss;
    r.cpuMs = CpuMs(usage);
    std::istringstream words(r.out);
    std::string word;
    // Splits each word at its first '=': "ms=12.5" is stored as values["ms"] = "12.5". A repeated
    // key keeps its last value, and words without '=' are skipped.
    while (words >> word)
        if (auto eq = word.find('='); eq != std::string::npos) r.values[word.substr(0, eq)] = word.substr(eq + 1);
    return r;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& args) {
    ChildResult r = Spawn(args, -1, {});
    // For a child mode of the bench, args[2] is the mode's name, so the message says which
    // measurement failed.
    if (r.status != 0) Die("'" + args[0] + (args.size() > 2 ? " " + args[2] : "") + "' failed (status " +
                           std::to_string(r.status) + "): " + r.out);
    return r;
}

ChildResult RunChildWithin(const std::vector<std::string>& args, int limitMs, const std::function<void()>& unstick) {
    return Spawn(args, limitMs, unstick);
}

// ---------------------------------------------------------------- files and disks

void FillRandom(const std::string& path, std::uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) DieErrno("create " + path);
    std::vector<std::uint64_t> block(kMiB / 8);
    // The clock in the seed makes each file's contents different from the last one's.
    std::uint64_t s = 0x9E3779B97F4A7C15ull ^ std::uint64_t(NowNs());
    for (std::uint64_t done = 0; done < size; done += kMiB) {
        for (auto& w : block) {   // splitmix64: incompressible, and fast enough to be no bother
            std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            w = z ^ (z >> 31);
        }
        // The last block may be partial: a size of 2.5 MiB is written as 1, 1 and 0.5 MiB.
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - done));
        if (write(fd, block.data(), len) != static_cast<ssize_t>(len)) DieErrno("write " + path);
    }
    close(fd);
}

void RemoveContents(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// The source stream is not rewound between parts, so each part is compared with the stretch where
// the previous one stopped. Memory use stays at two 1 MiB buffers whatever the file sizes.
void CheckSame(const std::string& source, const std::vector<std::string>& parts) {
    std::ifstream a(source, std::ios::binary);
    std::vector<char> x(kMiB), y(kMiB);
    std::uint64_t total = 0;
    for (const std::string& p : parts) {
        std::ifstream b(p, std::ios::binary);
        for (;;) {
            b.read(y.data(), static_cast<std::streamsize>(y.size()));
            std::streamsize got = b.gcount();
            if (got == 0) break;
            a.read(x.data(), got);
            if (a.gcount() != got || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(got)) != 0)
                Die("pieces differ from the source at byte " + std::to_string(total) + " (" + p + ")");
            total += static_cast<std::uint64_t>(got);
        }
    }
    // Each part matched so far; bytes left in the source mean that the tail is missing. A part
    // that could not be opened reads as empty and shows up here or as a mismatch.
    if (a.peek() != EOF) Die("pieces are shorter than the source: " + std::to_string(total) + " bytes");
}

Tmpfs::Tmpfs(std::string dir, const std::string& options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (mount("morcelor-bench", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) DieErrno("mount tmpfs on " + dir_);
}

Tmpfs::~Tmpfs() {
    // A plain unmount fails while something still uses the volume; the lazy one then detaches it
    // from the tree at once.
    if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(dir_, ignored);
}

// The steps depend on each other: the image must exist before it is formatted, be formatted before
// it is mounted, and be attached to a loop device in between.
LoopExt2::LoopExt2(const std::string& work, std::uint64_t bytes) : image_(work + "/ext2.img"), dir_(work + "/ext2") {
    fs::create_directories(dir_);
    RunChild({"fallocate", "-l", std::to_string(bytes), image_});
    // -m 0 sets no blocks aside for root, which leaves them to the benchmark's files.
    RunChild({"mkfs.ext2", "-q", "-F", "-m", "0", image_});
    // Direct I/O: the loop device's writes reach the disk as a real device's would, not
    // the page cache of the image.
    loop_ = RunChild({"losetup", "--find", "--show", "--direct-io=on", image_}).out;
    while (!loop_.empty() && std::isspace(static_cast<unsigned char>(loop_.back()))) loop_.pop_back();
    RunChild({"mount", loop_, dir_});
}

// Undoes the constructor in reverse: the volume is unmounted before its loop device is detached,
// and the image goes last.
LoopExt2::~LoopExt2() {
    if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
    if (!loop_.empty()) RunChild({"losetup", "-d", loop_});
    std::error_code ignored;
    fs::remove(dir_, ignored);
    fs::remove(image_, ignored);
}

void LoopExt2::Clear() {
    RemoveContents(dir_);
    RunChild({"sync", "-f", dir_});
}

// ---------------------------------------------------------------- the table

std::string Fmt(const char* format, double v) {
    // The format must hold exactly one conversion for a double. Longer results are cut to 63
    // characters.
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// 256 MiB in 500 ms gives 256 / 0.5 = 512 MiB/s.
std::string MiBs(double bytes, double ms) { return Fmt("%.0f MiB/s", bytes / double(kMiB) / (ms / 1000)); }
// Takes KiB, the unit of maxRssKiB, whereas MiBs above takes bytes.
std::string MiB(double kib) { return Fmt("%.1f MiB", kib / 1024); }
std::string Ms(double ms) { return Fmt("%.1f ms", ms); }

std::string Verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// Runs are paired by index, so both lists must be in run order. Ours {100, 200} against theirs
// {150, 500} gives medians 150 and 325 and prints "2.17x (1.50-2.50)"; for times, above 1 means
// ours is faster.
std::string RatioRange(const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> each;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) each.push_back(theirs[i] / ours[i]);
    return Fmt("%.2fx", Median(theirs) / Median(ours)) + Fmt(" (%.2f", Min(each)) + Fmt("-%.2f)", Max(each));
}

void PrintRows(const std::vector<Row>& rows) {
    const Row head{"", "ours", "reference", "ratio", "target", ""};
    std::vector<Row> all{head};
    all.insert(all.end(), rows.begin(), rows.end());
    // Widths in characters, not bytes: the labels may hold accents.
    auto width = [](const std::string& s) {
        std::size_t n = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é", two bytes
        // long, has width 1.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    std::size_t w[6] = {};
    for (const Row& r : all) {
        const std::string* f[6] = {&r.what, &r.ours, &r.theirs, &r.ratio, &r.target, &r.verdict};
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], width(*f[i]));
    }
    for (const Row& r : all) {
        const std::string* f[6] = {&r.what, &r.ours, &r.theirs, &r.ratio, &r.target, &r.verdict};
        std::string line = "  ";
        for (int i = 0; i < 6; ++i) {
            std::string cell = *f[i];
            // Padding is built by hand because printf field widths count bytes and would shift
            // rows with accents.
            std::string pad(w[i] - width(cell), ' ');
            // Labels are aligned left, the other columns right.
            line += i == 0 ? cell + pad : pad + cell;
            if (i < 5) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

}  // namespace bench
