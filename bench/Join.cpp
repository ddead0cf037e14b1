// The join: a set of pieces back into one file through the join window's worker, each
// piece and the whole hashed as they copy, against cat of the same pieces into the same
// destination; with the memory it adds to the program.
//   child join <count file> <destination>
#include "BenchSupport.h"
#include "ProgramChild.h"

#include "RecolleT.h"
#include "Recoller.h"

#include <platform/Forms.h>
#include <platform/Hash.h>
#include <forms/TestHooks.h>
#include <platform/WinApi.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {
namespace {

// Cuts the 1 GiB source into 8 pieces.
constexpr std::uint64_t kPieceSize = 128 * kMiB;

// Opens the join window in this process, presses its button from the first timer tick, and watches
// the same timer until the button is enabled again. The longest gap between ticks is the longest
// time the GUI thread was held up.
int ChildJoin(const std::vector<std::string>& args) {
    SetQtEnvironment();
    // Static, with the arrays below, so that the argument strings stay valid for as long as the
    // platform layer may refer to them.
    static std::string chosen = args[0], destination = args[1];
    static char program[] = "morcelor", recoller[] = "--recoller", vers[] = "--vers";
    static char* argv[] = {program, recoller, chosen.data(), vers, destination.data(), nullptr};
    static int argc = 5;
    InitPlatform(argc, argv);
    Application->Initialize();
    Application->Title = "Le Morcelor";
    Application->CreateForm(FenRecoller);
    FenRecoller->Show();
    // Handles the events of showing the window now, before the clock starts, so they count neither
    // as join time nor as a stall.
    QCoreApplication::processEvents();
    // Nobody is there to answer a box, so one would hang the run; its text becomes the error
    // message instead.
    SetMessageBoxHook([](const MessageBoxRequest& r) -> std::optional<int> {
        Die("unexpected box: " + r.caption + " | " + r.text);
    });
    QEventLoop loop;
    QElapsedTimer clock;
    bool started = false;
    double maxGap = 0;
    std::int64_t last = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // A blocked thread shows as a late tick: if 40 ms pass between two ticks, the gap is 40
        // ms. Since last starts at 0, the wait for the first tick counts too.
        const std::int64_t now = clock.nsecsElapsed();
        maxGap = std::max(maxGap, double(now - last) / 1e6);
        last = now;
        if (!started) {
            started = true;
            // Called after last was updated, so time spent inside the click handler itself falls
            // into the next gap.
            FenRecoller->BitBtn1Click(FenRecoller->BitBtn1);
        } else if (FenRecoller->BitBtn1->Enabled()) {
            // The end is noticed on a tick, so the elapsed time is only as fine as the 5 ms
            // interval.
            loop.quit();
        }
    });
    clock.start();
    ticker.start();
    loop.exec();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    // Success is judged by the window's own status text: if the program words that message
    // differently, the string here must follow.
    const std::string status = AnsiString(FenRecoller->StatusBar1->SimpleText);
    if (status.find("est vérifié") == std::string::npos) Die("the join ended with: " + status);
    // The parent picks these words up by key; RunJoin reads maxgap_ms.
    std::printf("ms=%.3f maxgap_ms=%.3f hwm_kib=%ld\n", ms, maxGap, VmHWMKiB());
    std::fflush(nullptr);
    _exit(0);
}
BENCH_CHILD("join", 2, ChildJoin);

// The source cut into pieces of 128 MiB, with the count file and the list, as a split
// into a folder leaves them.
std::vector<std::string> MakeSet(const std::string& source, const std::string& dir) {
    fs::create_directories(dir);
    std::ifstream in(source, std::ios::binary);
    std::vector<std::string> pieces;
    std::string list;
    TSha256 whole;
    // One buffer of a whole piece, 128 MiB, reused for each read.
    std::string bytes(kPieceSize, '\0');
    for (int n = 1;; ++n) {
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A short read puts the stream in a failed state but still delivers its bytes, so the
        // count decides, not the stream. For a source of exactly 1 GiB the ninth read returns 0
        // and ends the loop.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        char name[32];
        std::snprintf(name, sizeof name, "source.bin.%03d", n);
        pieces.push_back(dir + "/" + name);
        // The temporary stream is destroyed at the end of the statement, which closes the file.
        std::ofstream(pieces.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(got));
        TSha256 piece;
        piece.Add(bytes.data(), got);
        // The same bytes feed two digests: one per piece, and one that runs on across all of them.
        whole.Add(bytes.data(), got);
        // Digest, two spaces, name: the line format that sha256sum -c reads.
        list += piece.HexDigest() + "  " + name + "\n";
    }
    list += whole.HexDigest() + "  source.bin\n";
    std::ofstream(dir + "/source.bin.sha256", std::ios::binary) << list;
    const auto count = static_cast<std::uint32_t>(pieces.size());
    // Least significant byte first, whatever the machine's byte order: 8 pieces are stored as 08
    // 00 00 00.
    const char countBytes[4] = {char(count), char(count >> 8), char(count >> 16), char(count >> 24)};
    std::ofstream(dir + "/source.bin.mcl", std::ios::binary).write(countBytes, 4);
    return pieces;
}

// Each round runs our join and three reference commands on the same set of pieces, then an idle
// window as the baseline for memory and timer jitter. Sample i of each list comes from round i,
// which the run-by-run ratios rely on.
void RunJoin(const Bench& b) {
    const std::string set = b.work + "/data/set";
    const std::vector<std::string> pieces = MakeSet(b.source, set);
    std::vector<double> ours, cat, dgst, check, rss, idle, gaps, idleGaps;
    std::vector<double> oursCpu, catCpu, dgstCpu, checkCpu;
    {
        // Room for one joined file of 1024 MiB but not two, so each step that writes must empty
        // the directory before the next.
        Tmpfs out(b.work + "/joined", "size=1100m");
        const std::string joined = out.Dir() + "/source.bin";
        for (int i = 0; i < b.runs; ++i) {
            auto runOurs = [&] {
                ChildResult r = RunChild({b.self, "child", "join", set + "/source.bin.mcl", out.Dir()});
                ours.push_back(r.wallMs);
                oursCpu.push_back(r.cpuMs);
                rss.push_back(double(r.maxRssKiB));
                gaps.push_back(r.Num("maxgap_ms"));
                // Checked in the first round only. The child's wall time is already fixed by then,
                // so the comparison costs the measurement nothing.
                if (i == 0) CheckSame(b.source, {joined});
                RemoveContents(out.Dir());
            };
            auto runCat = [&] {
                // $0 is the destination, "$@" every piece.
                std::vector<std::string> command{"sh", "-c", "cat \"$@\" > \"$0\"", joined};
                // The vector is in piece order, and cat joins in argument order.
                command.insert(command.end(), pieces.begin(), pieces.end());
                const ChildResult r = RunChild(command);
                cat.push_back(r.wallMs);
                catCpu.push_back(r.cpuMs);
                if (i == 0) CheckSame(b.source, {joined});
                RemoveContents(out.Dir());
            };
            // The floor for a join that hashes every byte: one pass of the same library.
            auto runDgst = [&] {
                // Writes no file, hence no clean-up after it.
                std::vector<std::string> command{"openssl", "dgst", "-sha256"};
                command.insert(command.end(), pieces.begin(), pieces.end());
                const ChildResult r = RunChild(command);
                dgst.push_back(r.wallMs);
                dgstCpu.push_back(r.cpuMs);
            };
            // What a careful user types instead: the whole file's line of the list checked.
            auto runCheck = [&] {
                // The shell gets the output directory as $0 and the list as $1; after the shift,
                // "$@" is the pieces alone. The list also names the pieces, which are absent from
                // the output directory, so --ignore-missing leaves just the joined file's line to
                // check.
                std::vector<std::string> command{
                    "sh", "-c",
                    "out=$0 list=$1; shift; cat \"$@\" > \"$out/source.bin\" && cd \"$out\" && "
                    "sha256sum -c --ignore-missing --quiet \"$list\"",
                    out.Dir(), set + "/source.bin.sha256"};
                command.insert(command.end(), pieces.begin(), pieces.end());
                const ChildResult r = RunChild(command);
                check.push_back(r.wallMs);
                checkCpu.push_back(r.cpuMs);
                RemoveContents(out.Dir());
            };
            std::vector<std::function<void()>> steps{runOurs, runCat, runDgst, runCheck};
            // Odd rounds run in the opposite order (check, dgst, cat, ours), so that a drift of
            // the machine or the effect of a predecessor does not favour one step.
            if (i % 2 == 1) std::reverse(steps.begin(), steps.end());
            for (auto& step : steps) step();
            const ChildResult r = RunChild({b.self, "child", "idle", out.Dir(), "300"});
            idle.push_back(double(r.maxRssKiB));
            idleGaps.push_back(r.Num("maxgap_ms"));
        }
    }
    // The set takes another 1 GiB of the scratch space and is not needed for the table.
    fs::remove_all(set);
    const double bytes = double(kSourceSize);
    // Above 1 means the join was faster than one hashing pass: 1000 ms for dgst against 1250 ms
    // for ours gives 0.8, just enough for the target.
    const double dgstRatio = Median(dgst) / Median(ours);
    // In KiB, like the limit in the table: 150000 for the join less 120000 for the idle window is
    // 30000, within 32 * 1024 = 32768.
    const double added = Median(rss) - Median(idle);
    std::printf("\nJoin of 1 GiB in %zu pieces of 128 MiB, tmpfs to tmpfs, each piece and the whole hashed (SHA-256):\n",
                pieces.size());
    // The stall row compares the worst gaps, not medians: with an idle maximum of 6 ms, one join
    // gap above 26 ms misses the target.
    PrintRows({
        {"join through the worker (offscreen), vs openssl dgst -sha256", MiBs(bytes, Median(ours)),
         MiBs(bytes, Median(dgst)) + " dgst", RatioRange(ours, dgst), ">= 0.8x", Verdict(dgstRatio >= 0.8)},
        {"  vs cat", "", MiBs(bytes, Median(cat)) + " cat", RatioRange(ours, cat), "", ""},
        {"  vs cat && sha256sum -c", "", MiBs(bytes, Median(check)) + " cat+sum", RatioRange(ours, check), "", ""},
        {"  processor time (user + system), vs dgst", Ms(Median(oursCpu)), Ms(Median(dgstCpu)),
         Fmt("%.2fx", Median(dgstCpu) / Median(oursCpu)), "", ""},
        {"  processor time of cat, of cat && sha256sum -c", "", Ms(Median(catCpu)) + ", " + Ms(Median(checkCpu)), "",
         "", ""},
        {"  peak resident memory added by the join", MiB(added), "", "", "<= 32 MiB", Verdict(added <= 32 * 1024)},
        {"  longest stall of the GUI thread, vs the idle window's", Ms(Max(gaps)), Ms(Max(idleGaps)) + " idle", "",
         "<= idle + 20 ms", Verdict(Max(gaps) <= Max(idleGaps) + 20)},
    });
    std::printf("  Ours includes the program's start and the flush of the file before it takes its name;\n"
                "  its processor time counts every thread (the copy and the hashes). openssl dgst\n"
                "  hashes the pieces once (the floor for a join that hashes every byte); cat && sha256sum -c\n"
                "  joins, then checks the whole file's line of the list. The idle window runs the same\n"
                "  5 ms timer for 300 ms.\n");
    std::fflush(stdout);
}
BENCH_PART("join", 50, RunJoin);

}  // namespace
}  // namespace bench
