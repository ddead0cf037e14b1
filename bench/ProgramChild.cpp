// Child modes that run the program's windows:
//   child split <source> <disk> <swap 0|1>   a whole split through the worker
//   child capped <source> <disk> <cap>      the same, with the pieces capped at <cap> bytes
//   child idle <disk> <ms>                  the window left alone
#include "ProgramChild.h"

#include "BenchSupport.h"

#include "FenAbout.h"
#include "MorcelFN.h"
#include "MorcelT.h"

#include <platform/Forms.h>
#include <forms/TestHooks.h>
#include <platform/WinApi.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

namespace bench {

void SetQtEnvironment() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QPA_PLATFORMTHEME", "", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
}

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

namespace {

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

int Split(const std::string& source, const std::string& disk, bool swapDisks) {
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

int ChildSplit(const std::vector<std::string>& args) { return Split(args[0], args[1], args[2] == "1"); }
BENCH_CHILD("split", 3, ChildSplit);

// A split whose pieces the file system caps at <cap> bytes, as FAT does at 4 GiB: a
// file-size limit of the process makes any file system answer so.
int ChildCapped(const std::vector<std::string>& args) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{};
    ::getrlimit(RLIMIT_FSIZE, &cap);
    cap.rlim_cur = std::strtoull(args[2].c_str(), nullptr, 10);
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) DieErrno("setrlimit");
    return Split(args[0], args[1], false);
}
BENCH_CHILD("capped", 3, ChildCapped);

// The same program, window shown, left alone for `ms`; gaps as in a split.
int ChildIdle(const std::vector<std::string>& args) {
    const std::int64_t ms = std::atoi(args[1].c_str());
    SetQtEnvironment();
    setenv("MORCELOR_DRIVES", ("a=" + args[0]).c_str(), 1);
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
        if (now > ms * 1000000) loop.quit();
    });
    clock.start();
    ticker.start();
    loop.exec();
    std::printf("maxgap_ms=%.3f hwm_kib=%ld\n", maxGap, VmHWMKiB());
    std::fflush(nullptr);
    _exit(0);
}
BENCH_CHILD("idle", 2, ChildIdle);

}  // namespace
}  // namespace bench
