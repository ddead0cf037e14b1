// Benchmarks of the program: piece-writing speed against cp and split, peak memory of a
// whole split, start-up time and GUI-thread stalls during a split. Run by bench/run.sh,
// which hands over a scratch directory with a tmpfs mounted on <work>/data.
//
//   morcelor_bench run <work> [runs] [parts]  the table; parts: any of copy,memory,large,gui (all by default)
//   morcelor_bench child <mode> ...           one measurement in a fresh process
//   morcelor_bench child pieces <source> <dir> <piece size>   one cut, e.g. under perf
#include "FenAbout.h"
#include "MorcelFN.h"
#include "MorcelT.h"
#include "Morcelor.h"

#include <platform/FileCopy.h>
#include <platform/Forms.h>
#include <forms/TestHooks.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// A slow disk for the GUI-stall run: with MORCELOR_BENCH_SLOW_DIR set, every whole-file
// flush of a file under that directory takes MORCELOR_BENCH_SLOW_MS, as on a disk that
// answers each write in that time (a worn stick, a floppy). The program's layer is linked
// into this binary, so its calls come here first.
namespace slowdisk {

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

}  // namespace slowdisk

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    slowdisk::Wait(fd);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
    slowdisk::Wait(fd);
    return real(fd);
}

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kSourceSize = 1024 * kMiB;
constexpr std::uint64_t kStallSourceSize = 256 * kMiB;
constexpr std::uint64_t kFloppy = 1457664;   // a 1.44 MB diskette's free space

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "morcelor_bench: %s\n", what.c_str());
    std::fflush(nullptr);
    _exit(2);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

long VmHWMKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// ---------------------------------------------------------------- child processes

double CpuMs(const rusage& u) {
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double SelfCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuMs(u);
}

struct ChildResult {
    int status = -1;
    double wallMs = 0;
    double cpuMs = 0;   // user + system
    long maxRssKiB = 0;
    std::string out;
    std::map<std::string, std::string> values;   // "key=value" words of the output
    double Num(const std::string& key) const {
        auto it = values.find(key);
        if (it == values.end()) Die("child gave no " + key + "; output: " + out);
        return std::strtod(it->second.c_str(), nullptr);
    }
};

// Runs argv[0] (looked up in PATH) and waits for it; its stdout is kept, stderr passes through.
ChildResult RunChild(const std::vector<std::string>& args) {
    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) DieErrno("pipe");
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::int64_t started = NowNs();
    pid_t pid = fork();
    if (pid < 0) DieErrno("fork");
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFd[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(pipeFd[0]);
    rusage usage{};
    int status = 0;
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) DieErrno("wait4");
    r.wallMs = double(NowNs() - started) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.maxRssKiB = usage.ru_maxrss;
    r.cpuMs = CpuMs(usage);
    std::istringstream words(r.out);
    std::string word;
    while (words >> word)
        if (auto eq = word.find('='); eq != std::string::npos) r.values[word.substr(0, eq)] = word.substr(eq + 1);
    if (r.status != 0) Die("'" + args[0] + (args.size() > 2 ? " " + args[2] : "") + "' failed (status " +
                           std::to_string(r.status) + "): " + r.out);
    return r;
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// ---------------------------------------------------------------- files and disks

void FillRandom(const std::string& path, std::uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) DieErrno("create " + path);
    std::vector<std::uint64_t> block(kMiB / 8);
    std::uint64_t s = 0x9E3779B97F4A7C15ull ^ std::uint64_t(NowNs());
    for (std::uint64_t done = 0; done < size; done += kMiB) {
        for (auto& w : block) {   // splitmix64: incompressible, and fast enough to be no bother
            std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            w = z ^ (z >> 31);
        }
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - done));
        if (write(fd, block.data(), len) != static_cast<ssize_t>(len)) DieErrno("write " + path);
    }
    close(fd);
}

void RemoveContents(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// A tmpfs of its own, mounted for the life of the object.
class Tmpfs {
public:
    Tmpfs(std::string dir, const std::string& options) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        if (mount("morcelor-bench", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) DieErrno("mount tmpfs on " + dir_);
    }
    ~Tmpfs() {
        if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove(dir_, ignored);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};

// Compares the concatenation of `parts` with `source`.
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
    if (a.peek() != EOF) Die("pieces are shorter than the source: " + std::to_string(total) + " bytes");
}

// ---------------------------------------------------------------- piece writing, in-process

// Cuts `source` into pieces of `pieceSize` bytes in `dir` with the copy engine, as the
// worker does: one copier for the whole split, and per piece FileCreate, Copy (its final
// fdatasync included), FileClose. Returns the elapsed milliseconds (in `cpuMs` the
// processor time, in `createMs` the part spent in FileCreate) and the piece names.
double WritePieces(const std::string& source, const std::string& dir, std::uint64_t pieceSize,
                   std::vector<std::string>* names, double* cpuMs = nullptr, double* createMs = nullptr) {
    int src = FileOpen(source.c_str(), fmOpenRead | fmShareExclusive);
    if (src < 0) Die("cannot open " + source);
    std::uint64_t size = static_cast<std::uint64_t>(FileSeek(src, 0, 2));
    FileSeek(src, 0, 0);
    double cpuStarted = SelfCpuMs();
    std::int64_t started = NowNs();
    TFileCopier copier;
    std::int64_t creating = 0;
    int number = 1;
    for (std::uint64_t done = 0; done < size; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "piece.%03d", number);
        std::string path = dir + "/" + name;
        std::int64_t before = NowNs();
        // A plain path: the drive table is the program's start-up's, and the engine needs none.
        int piece = FileCreate(path);
        creating += NowNs() - before;
        if (piece < 0) Die("cannot create " + path + " (error " + std::to_string(GetLastError()) + ")");
        TCopyResult copy = copier.Copy(src, piece, std::min(pieceSize, size - done), [] {});
        FileClose(piece);
        if (copy.Outcome != coDone) Die("copy to " + path + " failed, outcome " + std::to_string(copy.Outcome));
        done += copy.Written;
        if (names) names->push_back(path);
    }
    double ms = double(NowNs() - started) / 1e6;
    if (cpuMs) *cpuMs = SelfCpuMs() - cpuStarted;
    if (createMs) *createMs = double(creating) / 1e6;
    FileClose(src);
    return ms;
}

// Reads a written piece back from its medium and compares it with the source, as the
// worker does for each piece of a disk; returns the time taken.
double ReadBack(const std::string& source, const std::string& piece) {
    int src = FileOpen(source.c_str(), fmOpenRead | fmShareExclusive);
    int target = FileOpenFromMedium(piece.c_str());
    if (src < 0 || target < 0) Die("cannot open " + source + " or " + piece);
    const std::uint64_t size = static_cast<std::uint64_t>(FileSeek(target, 0, 2));
    std::int64_t started = NowNs();
    TFileCopier copier;
    TCompareResult check = copier.Compare(src, 0, target, 0, size, [] {});
    double ms = double(NowNs() - started) / 1e6;
    if (check.Outcome != cmSame) Die("the read-back of " + piece + " failed, outcome " + std::to_string(check.Outcome));
    FileClose(target);
    FileClose(src);
    return ms;
}

// An ext2 volume over a loop device whose image is a file on the machine's own disk: a
// medium with a write-back to wait for, as a USB stick has.
class LoopExt2 {
public:
    LoopExt2(const std::string& work, std::uint64_t bytes) : image_(work + "/ext2.img"), dir_(work + "/ext2") {
        fs::create_directories(dir_);
        RunChild({"fallocate", "-l", std::to_string(bytes), image_});
        RunChild({"mkfs.ext2", "-q", "-F", "-m", "0", image_});
        // Direct I/O: the loop device's writes reach the disk as a real device's would, not
        // the page cache of the image.
        loop_ = RunChild({"losetup", "--find", "--show", "--direct-io=on", image_}).out;
        while (!loop_.empty() && std::isspace(static_cast<unsigned char>(loop_.back()))) loop_.pop_back();
        RunChild({"mount", loop_, dir_});
    }
    ~LoopExt2() {
        if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
        if (!loop_.empty()) RunChild({"losetup", "-d", loop_});
        std::error_code ignored;
        fs::remove(dir_, ignored);
        fs::remove(image_, ignored);
    }
    LoopExt2(const LoopExt2&) = delete;
    LoopExt2& operator=(const LoopExt2&) = delete;
    const std::string& Dir() const { return dir_; }
    // Empties it, with the freeing of its blocks on the medium before the next run.
    void Clear() {
        RemoveContents(dir_);
        RunChild({"sync", "-f", dir_});
    }

private:
    std::string image_, dir_, loop_;
};

// ---------------------------------------------------------------- children with the program's windows

void SetQtEnvironment() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QPA_PLATFORMTHEME", "", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
}

// The program started as start-up does, up to the main window on screen, with `file`
// as its argument.
void OpenProgram(const char* file) {
    static char program[] = "morcelor";
    static std::string argument;
    static char* argv[3] = {program, nullptr, nullptr};
    static int argc = 1;
    if (file) {
        argument = file;
        argv[1] = argument.data();
        argc = 2;
    }
    InitPlatform(argc, argv);
    Application->Initialize();
    Application->Title = "Le Morcelor";
    Application->CreateForm(Form1);
    Application->CreateForm(FAboutBox);
    Form1->Show();
    QCoreApplication::processEvents();
}

// What the user would do at every prompt: insert the next, empty disk and press OK.
// With `swapDisks`, the previous piece is taken off the disk first. Any other box means
// the split went wrong.
void AnswerPrompts(const std::string& disk, bool swapDisks) {
    SetMessageBoxHook([disk, swapDisks](const MessageBoxRequest& r) -> std::optional<int> {
        if (r.text.rfind("Insérer la disquette", 0) != 0)
            Die("unexpected box: " + r.caption + " | " + r.text);
        if (swapDisks) RemoveContents(disk);
        return IDOK;
    });
}

struct SplitRun {
    double maxGapMs = 0;
    double ms = 0;
    int ticks = 0;
};

// Presses "Découpe" and runs the event loop until the split has finished, with a 5 ms
// timer on the GUI thread noting the longest gap between two of its ticks.
SplitRun RunSplit() {
    SplitRun run;
    QEventLoop loop;
    QElapsedTimer clock;
    std::int64_t last = 0;
    bool started = false;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        std::int64_t now = clock.nsecsElapsed();
        run.maxGapMs = std::max(run.maxGapMs, double(now - last) / 1e6);
        last = now;
        ++run.ticks;
        // "Découpe" stays off from the click (the source is checked off the GUI thread)
        // until the split's end has reached the window.
        if (!started) {
            started = true;
            Form1->BitBtn1Click(Form1->BitBtn1);
            if (Form1->BitBtn1->Enabled()) Die("the split did not start: " + AnsiString(Form1->StatusBar1->SimpleText));
        } else if (Form1->BitBtn1->Enabled()) {
            loop.quit();
        }
    });
    clock.start();
    ticker.start();
    loop.exec();
    run.ms = double(clock.nsecsElapsed()) / 1e6;
    std::string status = AnsiString(Form1->StatusBar1->SimpleText);
    if (status.rfind("Découpage terminé.", 0) != 0) Die("the split ended with: " + status);
    return run;
}

// child split <source> <disk> <swap 0|1>: a whole split through the worker.
int ChildSplit(const std::string& source, const std::string& disk, bool swapDisks) {
    SetQtEnvironment();
    setenv("MORCELOR_DRIVES", ("a=" + disk).c_str(), 1);
    OpenProgram(source.c_str());
    AnswerPrompts(disk, swapDisks);
    SplitRun run = RunSplit();
    std::printf("ms=%.3f maxgap_ms=%.3f ticks=%d hwm_kib=%ld disks=%s\n", run.ms, run.maxGapMs, run.ticks,
                VmHWMKiB(), AnsiString(Form1->StatusBar1->SimpleText).c_str() + std::strlen("Découpage terminé. "));
    std::fflush(nullptr);
    _exit(0);
}

// child idle <disk>: the same program, window shown, left alone for `ms`; gaps as in a split.
int ChildIdle(const std::string& disk, int ms) {
    SetQtEnvironment();
    setenv("MORCELOR_DRIVES", ("a=" + disk).c_str(), 1);
    OpenProgram(nullptr);
    QEventLoop loop;
    QElapsedTimer clock;
    std::int64_t last = 0;
    double maxGap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        std::int64_t now = clock.nsecsElapsed();
        maxGap = std::max(maxGap, double(now - last) / 1e6);
        last = now;
        if (now > std::int64_t(ms) * 1000000) loop.quit();
    });
    clock.start();
    ticker.start();
    loop.exec();
    std::printf("maxgap_ms=%.3f hwm_kib=%ld\n", maxGap, VmHWMKiB());
    std::fflush(nullptr);
    _exit(0);
}

// child startup <t0>: the real start-up (MorcelorMain) with a watcher that notes when the
// main window gets its show event and its first paint, then closes it.
std::int64_t gSpawnedAt = 0;
std::int64_t gMainAt = 0;
bool gWatchStartup = false;

class StartupWatcher : public QObject {
public:
    std::int64_t shownAt = 0, paintedAt = 0;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (!Form1 || object != Form1->Widget()) return false;
        if (event->type() == QEvent::Show && !shownAt) {
            shownAt = NowNs();
            // In case no paint ever comes.
            QTimer::singleShot(5000, [] { Form1->Close(); });
        } else if (event->type() == QEvent::Paint && !paintedAt) {
            paintedAt = NowNs();
            QTimer::singleShot(0, [] { Form1->Close(); });
        }
        return false;
    }
};

StartupWatcher* gWatcher = nullptr;

void InstallStartupWatcher() {
    if (!gWatchStartup) return;
    gWatcher = new StartupWatcher;
    qApp->installEventFilter(gWatcher);
}
Q_COREAPP_STARTUP_FUNCTION(InstallStartupWatcher)

int ChildStartup() {
    SetQtEnvironment();
    gWatchStartup = true;
    static char program[] = "morcelor";
    char* argv[] = {program, nullptr};
    MorcelorMain(1, argv);
    if (!gWatcher || !gWatcher->shownAt) Die("the main window was never shown");
    auto ms = [](std::int64_t from, std::int64_t to) { return to ? double(to - from) / 1e6 : -1.0; };
    std::printf("spawn_show_ms=%.3f main_show_ms=%.3f spawn_paint_ms=%.3f main_paint_ms=%.3f\n",
                ms(gSpawnedAt, gWatcher->shownAt), ms(gMainAt, gWatcher->shownAt), ms(gSpawnedAt, gWatcher->paintedAt),
                ms(gMainAt, gWatcher->paintedAt));
    std::fflush(nullptr);
    _exit(0);
}

// ---------------------------------------------------------------- the table

struct Row {
    std::string what, ours, theirs, ratio, target, verdict;
};

std::string Fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string MiBs(double bytes, double ms) { return Fmt("%.0f MiB/s", bytes / double(kMiB) / (ms / 1000)); }
std::string MiB(double kib) { return Fmt("%.1f MiB", kib / 1024); }
std::string Ms(double ms) { return Fmt("%.1f ms", ms); }

std::string Verdict(bool ok) { return ok ? "ok" : "MISSED"; }

void PrintRows(const std::vector<Row>& rows) {
    const Row head{"", "ours", "reference", "ratio", "target", ""};
    std::vector<Row> all{head};
    all.insert(all.end(), rows.begin(), rows.end());
    // Widths in characters, not bytes: the labels may hold accents.
    auto width = [](const std::string& s) {
        std::size_t n = 0;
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
            std::string pad(w[i] - width(cell), ' ');
            line += i == 0 ? cell + pad : pad + cell;
            if (i < 5) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}


int Run(const std::string& work, int runs, const std::string& parts) {
    auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
    const std::string data = work + "/data";
    const std::string source = data + "/source.bin";
    const std::string source256 = data + "/source256.bin";
    const std::string out = data + "/out";
    const std::string self = Self();

    utsname un{};
    uname(&un);
    std::printf("Le Morcelor benchmarks: median of %d runs, kernel %s, %ld cores\n", runs, un.release,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    FillRandom(source, kSourceSize);
    FillRandom(source256, kStallSourceSize);
    fs::create_directories(out);

    // 1. Piece writing against cp and split, interleaved and in alternating order so that
    // a busy machine hits both sides alike.
    if (wanted("copy")) {
    struct Side {
        std::vector<double> wall, cpu, create;
    };
    Side oneOurs, oneCp, ext2Ours, ext2Cp, floppyOurs, floppySplit;
    std::vector<double> oneCheck, ext2Check, ext2Read;
    std::size_t floppyPieces = 0;
    LoopExt2 ext2(work, kSourceSize + 128 * kMiB);
    for (int i = 0; i < runs; ++i) {
        auto ours = [&](const std::string& dir, std::uint64_t pieceSize, Side& side) {
            std::vector<std::string> names;
            double cpu = 0, create = 0;
            side.wall.push_back(WritePieces(source, dir, pieceSize, &names, &cpu, &create));
            side.cpu.push_back(cpu);
            side.create.push_back(create);
            if (pieceSize == kFloppy) floppyPieces = names.size();
            if (i == 0) CheckSame(source, names);
        };
        auto theirs = [&](const std::vector<std::string>& command, Side& side) {
            ChildResult r = RunChild(command);
            side.wall.push_back(r.wallMs);
            side.cpu.push_back(r.cpuMs);
        };
        const std::vector<std::string> cp{"cp", source, out + "/copy"};
        const std::vector<std::string> cpSync{"sh", "-c", "cp \"$0\" \"$1\" && sync -f \"$1\"", source,
                                              ext2.Dir() + "/copy"};
        const std::vector<std::string> split{"split", "-b", std::to_string(kFloppy), source, out + "/x"};
        std::vector<std::function<void()>> steps{
            [&] {
                ours(out, kSourceSize, oneOurs);
                oneCheck.push_back(ReadBack(source, out + "/piece.001"));
                RemoveContents(out);
            },
            [&] { theirs(cp, oneCp); RemoveContents(out); },
            [&] {
                ours(ext2.Dir(), kSourceSize, ext2Ours);
                ext2Check.push_back(ReadBack(source, ext2.Dir() + "/piece.001"));
                // One read of the piece from the medium, past the page cache: the bound.
                ext2Read.push_back(RunChild({"dd", "if=" + ext2.Dir() + "/piece.001", "of=/dev/null", "bs=4M",
                                             "iflag=direct", "status=none"})
                                       .wallMs);
                ext2.Clear();
            },
            [&] { theirs(cpSync, ext2Cp); ext2.Clear(); },
            [&] { ours(out, kFloppy, floppyOurs); RemoveContents(out); },
            [&] { theirs(split, floppySplit); RemoveContents(out); },
        };
        if (i % 2 == 1) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
    }
    const double bytes = double(kSourceSize);
    double oneRatio = Median(oneCp.wall) / Median(oneOurs.wall);
    double ext2Ratio = Median(ext2Cp.wall) / Median(ext2Ours.wall);
    double floppyRatio = Median(floppySplit.wall) / Median(floppyOurs.wall);
    // The ratio of the medians, and the range of the ratios round by round: how far the
    // machine's noise goes.
    auto ratio = [](const Side& ours, const Side& theirs) {
        std::vector<double> each;
        for (std::size_t i = 0; i < ours.wall.size(); ++i) each.push_back(theirs.wall[i] / ours.wall[i]);
        return Fmt("%.2fx", Median(theirs.wall) / Median(ours.wall)) + Fmt(" (%.2f", *std::min_element(each.begin(), each.end())) +
               Fmt("-%.2f)", Max(each));
    };
    auto cpuRow = [](const Side& ours, const Side& theirs) {
        return Row{"  processor time (user + system)", Ms(Median(ours.cpu)), Ms(Median(theirs.cpu)),
                   Fmt("%.2fx", Median(theirs.cpu) / Median(ours.cpu)), "", ""};
    };

    std::printf("\nPiece writing (TFileCopier::Copy, the copy engine), 1 GiB of random bytes from a tmpfs:\n");
    PrintRows({
        {"one piece of 1 GiB on tmpfs, vs cp", MiBs(bytes, Median(oneOurs.wall)), MiBs(bytes, Median(oneCp.wall)) + " cp",
         ratio(oneOurs, oneCp), ">= 1.0x", Verdict(oneRatio >= 1.0)},
        cpuRow(oneOurs, oneCp),
        {"one piece of 1 GiB on ext2 (loop), vs cp && sync -f", MiBs(bytes, Median(ext2Ours.wall)),
         MiBs(bytes, Median(ext2Cp.wall)) + " cp+sync", ratio(ext2Ours, ext2Cp), ">= 0.95x", Verdict(ext2Ratio >= 0.95)},
        cpuRow(ext2Ours, ext2Cp),
        {"1457664-byte pieces (" + std::to_string(floppyPieces) + " files) on tmpfs, vs split",
         MiBs(bytes, Median(floppyOurs.wall)), MiBs(bytes, Median(floppySplit.wall)) + " split",
         ratio(floppyOurs, floppySplit), ">= 1.1x", Verdict(floppyRatio >= 1.1)},
        cpuRow(floppyOurs, floppySplit),
        {"read-back of the 1 GiB piece on tmpfs, vs its write", MiBs(bytes, Median(oneCheck)), "",
         Fmt("%.2fx", Median(oneCheck) / Median(oneOurs.wall)), "", ""},
        {"read-back of the 1 GiB piece on ext2 (loop), vs one direct read", MiBs(bytes, Median(ext2Check)),
         MiBs(bytes, Median(ext2Read)) + " dd", Fmt("%.2fx", Median(ext2Read) / Median(ext2Check)), ">= 0.9x",
         Verdict(Median(ext2Read) / Median(ext2Check) >= 0.9)},
        {"  the same against its write", "", "", Fmt("%.2fx", Median(ext2Check) / Median(ext2Ours.wall)), "", ""},
        {"  the same without our FileCreate time", MiBs(bytes, Median(floppyOurs.wall) - Median(floppyOurs.create)),
         "", Fmt("%.2fx", Median(floppySplit.wall) / (Median(floppyOurs.wall) - Median(floppyOurs.create))), "", ""},
    });
    std::printf("  Ratio: our speed / theirs, wall clock; median of the runs (lowest-highest single run).\n"
                "  Ours per piece: FileCreate, Copy, FileClose, with the write-back of each chunk started as\n"
                "  it is written and the previous chunk's awaited, and fdatasync at the end. On tmpfs, where\n"
                "  flushing costs nothing, cp and split (-b 1457664) do not flush; on ext2 cp is followed by\n"
                "  sync -f, so both sides end with the bytes on the machine's disk (the loop device's image,\n"
                "  written with direct I/O). cp and split times include their process start (about 1 ms).\n"
                "  Of our time, FileCreate took %.1f ms for %zu pieces.\n",
                Median(floppyOurs.create), floppyPieces);
    std::fflush(stdout);
    }

    // 2. Peak memory of a whole split through the worker, on a disk just big enough.
    if (wanted("memory")) {
    std::vector<double> splitRss, idleRss, cpRss, splitHwm;
    {
        Tmpfs disk(work + "/disk", "size=1100m");
        for (int i = 0; i < runs; ++i) {
            ChildResult split = RunChild({self, "child", "split", source, disk.Dir(), "0"});
            splitRss.push_back(double(split.maxRssKiB));
            splitHwm.push_back(split.Num("hwm_kib"));
            if (i == 0) CheckSame(source, {disk.Dir() + "/source.bin.001"});
            RemoveContents(disk.Dir());
            idleRss.push_back(double(RunChild({self, "child", "idle", disk.Dir(), "300"}).maxRssKiB));
            cpRss.push_back(double(RunChild({"cp", source, disk.Dir() + "/copy"}).maxRssKiB));
            RemoveContents(disk.Dir());
        }
    }
    double rss = Median(splitRss), idle = Median(idleRss);
    std::printf("\nPeak resident memory (getrusage of the child; VmHWM agrees), whole split of 1 GiB into one piece:\n");
    PrintRows({
        {"split through the worker (offscreen)", MiB(rss), MiB(Median(cpRss)) + " cp", "", "<= 32 MiB",
         Verdict(rss <= 32 * 1024)},
        {"  same program doing nothing", MiB(idle), "", "", "", ""},
        {"  added by the split", MiB(rss - idle), "", "", "", ""},
    });
    std::fflush(stdout);

    }

    // 2b. A source larger than 4 GiB into pieces capped at 1 GiB, all on one disk: memory
    // stays flat, and the speed against split -b with the same piece size.
    if (wanted("large")) {
    constexpr std::uint64_t kLargeSize = 4 * 1024 * kMiB + 5 * kMiB;
    constexpr std::uint64_t kCap = 1024 * kMiB;
    const std::string large = work + "/data/large.bin";
    {
        // Sparse but for random bytes at its start and its end.
        std::ofstream(large).close();
        fs::resize_file(large, kLargeSize);
        std::fstream file(large, std::ios::binary | std::ios::in | std::ios::out);
        std::string bytes(4 * kMiB, '\0');
        for (auto& b : bytes) b = static_cast<char>(std::rand());
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.seekp(static_cast<std::streamoff>(kLargeSize - bytes.size()));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<double> oursMs, splitMs, rss;
    std::string used;
    {
        Tmpfs disk(work + "/disk", "size=4400m");
        for (int i = 0; i < runs; ++i) {
            ChildResult r = RunChild({self, "child", "capped", large, disk.Dir(), std::to_string(kCap)});
            oursMs.push_back(r.wallMs);
            rss.push_back(double(r.maxRssKiB));
            used = r.values["disks"];
            RemoveContents(disk.Dir());
            splitMs.push_back(
                RunChild({"split", "-b", std::to_string(kCap), large, disk.Dir() + "/x"}).wallMs);
            RemoveContents(disk.Dir());
        }
    }
    fs::remove(large);
    const double ratio = Median(splitMs) / Median(oursMs);
    std::printf("\nA source of 4 GiB + 5 MiB split into pieces capped at 1 GiB, whole split through the worker:\n");
    PrintRows({
        {"split onto one disk (" + used + " disk), vs split -b 1G", MiBs(double(kLargeSize), Median(oursMs)),
         MiBs(double(kLargeSize), Median(splitMs)) + " split", Fmt("%.2fx", ratio), ">= 1.0x", Verdict(ratio >= 1.0)},
        {"  peak resident memory", MiB(Median(rss)), "", "", "<= 32 MiB", Verdict(Median(rss) <= 32 * 1024)},
    });
    std::printf("  Ours includes the program's start, the read-back of every piece and the count file;\n"
                "  split only writes.\n");
    std::fflush(stdout);
    }

    // 3. Start-up, then the GUI thread during splits.
    if (!wanted("gui")) return 0;
    RunChild({self, "child", "startup", std::to_string(NowNs())});   // warms the file cache
    std::vector<double> spawnShow, mainShow, spawnPaint;
    for (int i = 0; i < runs; ++i) {
        ChildResult r = RunChild({self, "child", "startup", std::to_string(NowNs())});
        spawnShow.push_back(r.Num("spawn_show_ms"));
        mainShow.push_back(r.Num("main_show_ms"));
        spawnPaint.push_back(r.Num("spawn_paint_ms"));
    }
    std::vector<double> gapOne, gapFloppy, gapIdle;
    std::string floppyDisks;
    {
        Tmpfs disk(work + "/disk", "size=300m");
        for (int i = 0; i < runs; ++i) {
            gapOne.push_back(RunChild({self, "child", "split", source256, disk.Dir(), "0"}).Num("maxgap_ms"));
            RemoveContents(disk.Dir());
            gapIdle.push_back(RunChild({self, "child", "idle", disk.Dir(), "300"}).Num("maxgap_ms"));
        }
    }
    {
        Tmpfs disk(work + "/disk", "size=" + std::to_string(kFloppy));
        for (int i = 0; i < runs; ++i) {
            ChildResult r = RunChild({self, "child", "split", source256, disk.Dir(), "1"});
            gapFloppy.push_back(r.Num("maxgap_ms"));
            floppyDisks = r.values["disks"];
            RemoveContents(disk.Dir());
        }
    }
    // The end of a split on a slow disk: the count file written and flushed, the medium
    // released, each flush taking 400 ms.
    std::vector<double> gapSlow;
    {
        Tmpfs disk(work + "/disk", "size=300m");
        const std::string small = work + "/data/small.bin";
        {
            std::ofstream out(small, std::ios::binary);
            std::string bytes(1 << 20, '\x5a');
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        setenv("MORCELOR_BENCH_SLOW_DIR", disk.Dir().c_str(), 1);
        setenv("MORCELOR_BENCH_SLOW_MS", "400", 1);
        for (int i = 0; i < runs; ++i) {
            gapSlow.push_back(RunChild({self, "child", "split", small, disk.Dir(), "0"}).Num("maxgap_ms"));
            RemoveContents(disk.Dir());
        }
        unsetenv("MORCELOR_BENCH_SLOW_DIR");
        unsetenv("MORCELOR_BENCH_SLOW_MS");
    }
    double show = Median(spawnShow);
    std::printf("\nStart-up (offscreen, real start-up code) and GUI thread during a 256 MiB split:\n");
    PrintRows({
        {"process start -> main window shown", Ms(show), "", "", "< 300 ms", Verdict(show < 300)},
        {"  main() -> main window shown", Ms(Median(mainShow)), "", "", "", ""},
        {"  process start -> first paint", Ms(Median(spawnPaint)), "", "", "", ""},
        {"longest GUI stall, one 256 MiB piece", Ms(Median(gapOne)), "", "", "<= 50 ms",
         Verdict(Median(gapOne) <= 50)},
        {"longest GUI stall, 1.44 MB disks (" + floppyDisks + ")", Ms(Median(gapFloppy)), "", "", "<= 50 ms",
         Verdict(Median(gapFloppy) <= 50)},
        {"longest GUI stall, 1 MiB onto a disk with 400 ms flushes", Ms(Median(gapSlow)), "", "", "<= 50 ms",
         Verdict(Median(gapSlow) <= 50)},
        {"  worst of all runs", Ms(std::max({Max(gapOne), Max(gapFloppy), Max(gapSlow)})), "", "", "", ""},
        {"  idle window, same timer", Ms(Median(gapIdle)), "", "", "", ""},
    });
    std::printf("  Stall: longest gap between two ticks of a 5 ms timer on the GUI thread, the 5 ms included;\n"
                "  the idle window shows the timer's own jitter. Every prompt is answered at once, and on\n"
                "  1.44 MB disks the previous piece is removed first (a fresh disk each time). The slow\n"
                "  disk delays every fsync and fdatasync of its files (the piece's end, its directory, the\n"
                "  count file), as a disk of 400 ms per write does: the end of the split is among them.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    gMainAt = NowNs();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] {
        std::fprintf(stderr, "usage: morcelor_bench run <work> [runs]\n");
        return 2;
    };
    if (args.empty()) return usage();
    if (args[0] == "run" && args.size() >= 2)
        return Run(args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : 7, args.size() > 3 ? args[3] : "copy,memory,large,gui");
    if (args[0] != "child" || args.size() < 2) return usage();
    const std::string& mode = args[1];
    if (mode == "split" && args.size() == 5) return ChildSplit(args[2], args[3], args[4] == "1");
    if (mode == "idle" && args.size() == 4) return ChildIdle(args[2], std::atoi(args[3].c_str()));
    // A split whose pieces the file system caps at <cap> bytes, as FAT does at 4 GiB: a
    // file-size limit of the process makes any file system answer so.
    if (mode == "capped" && args.size() == 5) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap{};
        ::getrlimit(RLIMIT_FSIZE, &cap);
        cap.rlim_cur = std::strtoull(args[4].c_str(), nullptr, 10);
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) DieErrno("setrlimit");
        return ChildSplit(args[2], args[3], false);
    }
    if (mode == "pieces" && args.size() == 5) {   // for a profiler: one cut, as in the table
        double ms = WritePieces(args[2], args[3], std::strtoull(args[4].c_str(), nullptr, 10), nullptr);
        std::printf("ms=%.3f\n", ms);
        return 0;
    }
    if (mode == "startup" && args.size() == 3) {
        gSpawnedAt = std::strtoll(args[2].c_str(), nullptr, 10);
        return ChildStartup();
    }
    return usage();
}
