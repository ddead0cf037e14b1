// Start-up time, and the longest stall of the GUI thread during splits (the program in a
// child process, a 5 ms timer on its GUI thread).
#include "BenchSupport.h"
#include "ProgramChild.h"

#include "MorcelFN.h"
#include "Morcelor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace bench {
namespace {

// ---------------------------------------------------------------- child startup <t0>

// The real start-up (MorcelorMain) with a watcher that notes when the main window gets
// its show event and its first paint, then closes it.
std::int64_t gSpawnedAt = 0;
// Set by the startup mode alone, before the program's main runs; otherwise the start-up hook below
// does nothing.
bool gWatchStartup = false;

// An application-wide event filter that stamps the main window's first show and first paint. A
// time of 0 means not seen yet, which is what makes later events of the same kind pass unrecorded.
class StartupWatcher : public QObject {
public:
    std::int64_t shownAt = 0, paintedAt = 0;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // The filter sees events of all objects in the GUI thread, some of them before the main
        // form exists, hence the null test ahead of the comparison.
        if (!Form1 || object != Form1->Widget()) return false;
        if (event->type() == QEvent::Show && !shownAt) {
            shownAt = NowNs();
            // In case no paint ever comes.
            QTimer::singleShot(5000, [] { Form1->Close(); });
        } else if (event->type() == QEvent::Paint && !paintedAt) {
            // A filter runs before the widget handles the event, so this is the moment painting
            // begins, not when it is done.
            paintedAt = NowNs();
            // Said now: the program's end may leave with _exit while a worker of its own
            // (the drive list's) still runs.
            Report();
            // Queued rather than called directly, so that the window closes from the event loop
            // after this paint has been delivered.
            QTimer::singleShot(0, [] { Form1->Close(); });
        }
        // False lets the event go on to its receiver; the program behaves as it would unwatched.
        return false;
    }

public:
    void Report() const;
};

// Created by the hook and read again by ChildStartup once the program's main has returned.
StartupWatcher* gWatcher = nullptr;

// Qt calls this while the application object is being constructed. That puts the filter in place
// before any window exists, without touching the program's own start-up code.
void InstallStartupWatcher() {
    if (!gWatchStartup) return;
    gWatcher = new StartupWatcher;
    qApp->installEventFilter(gWatcher);
}
Q_COREAPP_STARTUP_FUNCTION(InstallStartupWatcher)

void StartupWatcher::Report() const {
    const std::int64_t mainAt = MainStartedNs();
    // An event that never came yields -1 instead of a meaningless difference. A spawn at
    // 1,000,000,000 ns and a show at 1,180,000,000 ns give 180 ms.
    auto ms = [](std::int64_t from, std::int64_t to) { return to ? double(to - from) / 1e6 : -1.0; };
    std::printf("spawn_show_ms=%.3f main_show_ms=%.3f spawn_paint_ms=%.3f main_paint_ms=%.3f\n",
                ms(gSpawnedAt, shownAt), ms(mainAt, shownAt), ms(gSpawnedAt, paintedAt), ms(mainAt, paintedAt));
    // The process may end with _exit, which would drop whatever is still in the stdout buffer.
    std::fflush(nullptr);
}

int ChildStartup(const std::vector<std::string>& args) {
    // The parent's NowNs() from just before it spawned this process; both read the same clock, so
    // fork, exec and library loading are included in the spawn figures.
    gSpawnedAt = std::strtoll(args[0].c_str(), nullptr, 10);
    SetQtEnvironment();
    gWatchStartup = true;
    static char program[] = "morcelor";
    char* argv[] = {program, nullptr};
    MorcelorMain(1, argv);
    if (!gWatcher || !gWatcher->shownAt) Die("the main window was never shown");
    // Closed before its first paint (the 5 s guard): said here.
    if (!gWatcher->paintedAt) gWatcher->Report();
    // Leaves without static destructors or exit handlers, so the tear-down of the program cannot
    // disturb a result already printed.
    _exit(0);
}
BENCH_CHILD("startup", 1, ChildStartup);

// ---------------------------------------------------------------- the table

void RunGui(const Bench& b) {
    const std::string& self = b.self;
    RunChild({self, "child", "startup", std::to_string(NowNs())});   // warms the file cache
    std::vector<double> spawnShow, mainShow, spawnPaint;
    for (int i = 0; i < b.runs; ++i) {
        // The time is read as the argument list is built, immediately before the child is spawned.
        ChildResult r = RunChild({self, "child", "startup", std::to_string(NowNs())});
        spawnShow.push_back(r.Num("spawn_show_ms"));
        mainShow.push_back(r.Num("main_show_ms"));
        spawnPaint.push_back(r.Num("spawn_paint_ms"));
    }
    std::vector<double> gapOne, gapFloppy, gapIdle;
    std::string floppyDisks;
    {
        // The braces matter: the volume must be unmounted before the next block mounts one of
        // another size on the same directory.
        Tmpfs disk(b.work + "/disk", "size=300m");
        for (int i = 0; i < b.runs; ++i) {
            gapOne.push_back(RunChild({self, "child", "split", b.source256, disk.Dir(), "0"}).Num("maxgap_ms"));
            // Needed between runs, as 300 MiB has no room for a second piece of 256 MiB.
            RemoveContents(disk.Dir());
            // Idle runs alternate with split runs, so both sample the same state of the machine.
            gapIdle.push_back(RunChild({self, "child", "idle", disk.Dir(), "300"}).Num("maxgap_ms"));
        }
    }
    {
        // At 1457664 bytes a disk, 256 MiB takes at least 185 disks: 184 of them hold 268,210,176
        // of the 268,435,456 bytes.
        Tmpfs disk(b.work + "/disk", "size=" + std::to_string(kFloppy));
        for (int i = 0; i < b.runs; ++i) {
            ChildResult r = RunChild({self, "child", "split", b.source256, disk.Dir(), "1"});
            gapFloppy.push_back(r.Num("maxgap_ms"));
            // Only text for the table's label, taken from the last run; unlike Num, a missing key
            // leaves it empty instead of ending the bench.
            floppyDisks = r.values["disks"];
            RemoveContents(disk.Dir());
        }
    }
    // The end of a split on a slow disk: the count file written and flushed, the medium
    // released, each flush taking 400 ms.
    std::vector<double> gapSlow;
    {
        Tmpfs disk(b.work + "/disk", "size=300m");
        const std::string small = b.work + "/data/small.bin";
        {
            // The inner scope closes the stream, so the whole file is written out before a child
            // opens it.
            std::ofstream out(small, std::ios::binary);
            std::string bytes(1 << 20, '\x5a');
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        // Children inherit the environment, so these settings reach the split process without any
        // argument.
        setenv("MORCELOR_BENCH_SLOW_DIR", disk.Dir().c_str(), 1);
        setenv("MORCELOR_BENCH_SLOW_MS", "400", 1);
        for (int i = 0; i < b.runs; ++i) {
            gapSlow.push_back(RunChild({self, "child", "split", small, disk.Dir(), "0"}).Num("maxgap_ms"));
            RemoveContents(disk.Dir());
        }
        // Cleared so that children started later run at normal speed.
        unsetenv("MORCELOR_BENCH_SLOW_DIR");
        unsetenv("MORCELOR_BENCH_SLOW_MS");
    }
    double show = Median(spawnShow);
    std::printf("\nStart-up (offscreen, real start-up code) and GUI thread during a 256 MiB split:\n");
    // Verdicts rest on medians, so one disturbed run does not miss a target; the worst run of all
    // three cases has a row of its own, without a verdict.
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
        {"  worst of all runs, vs the idle window's", Ms(std::max({Max(gapOne), Max(gapFloppy), Max(gapSlow)})),
         Ms(Max(gapIdle)) + " idle", "", "", ""},
        {"  idle window, same timer", Ms(Median(gapIdle)), "", "", "", ""},
    });
    std::printf("  Stall: longest gap between two ticks of a 5 ms timer on the GUI thread, the 5 ms included;\n"
                "  the idle window shows the timer's own jitter. Every prompt is answered at once, and on\n"
                "  1.44 MB disks the previous piece is removed first (a fresh disk each time). The slow\n"
                "  disk delays every fsync and fdatasync of its files (the piece's end, its directory, the\n"
                "  count file), as a disk of 400 ms per write does: the end of the split is among them.\n");
    std::fflush(stdout);
}
// Registered during static initialization, so main() needs no list that names this part.
BENCH_PART("gui", 50, RunGui);

}  // namespace
}  // namespace bench
