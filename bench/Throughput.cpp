// Piece writing against cp and split: the copy engine in this process, 1 GiB of random
// bytes from a tmpfs into one piece (tmpfs; ext2 over a loop device) and into 1.44 MB pieces.
#include "BenchSupport.h"
#include "EngineRuns.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include <unistd.h>

namespace bench {
namespace {

struct Side {
    std::vector<double> wall, cpu, create;
    // Flushed to a medium, the write-back runs in the kernel's threads as much as in the
    // side's own process: what the whole machine spent, less what it spends at rest.
    std::vector<double> machine, kernel;
    std::vector<double> rest;   // the machine's load at rest just before, in cores
};

// The machine's processor time during `side`, less its load just before over a quiet
// pause (the other work of a shared machine), and that of the kernel's own threads plus
// the side's process (steadier there: other processes do not count).
template <typename F>
void OnWholeMachine(Side& side, F&& run) {
    constexpr double kPauseMs = 300;
    const double restStarted = MachineCpuMs();
    const std::int64_t pauseStarted = NowNs();
    ::usleep(static_cast<useconds_t>(kPauseMs * 1000));
    const double restRate = (MachineCpuMs() - restStarted) / (double(NowNs() - pauseStarted) / 1e6);
    side.rest.push_back(restRate);
    const double machineStarted = MachineCpuMs(), kernelStarted = KernelThreadsCpuMs();
    const std::size_t before = side.wall.size();
    run();
    if (side.wall.size() != before + 1) Die("a side measured no run");
    const double wall = side.wall.back();
    side.machine.push_back(MachineCpuMs() - machineStarted - restRate * wall);
    side.kernel.push_back(KernelThreadsCpuMs() - kernelStarted + side.cpu.back());
}

Row CpuRow(const Side& ours, const Side& theirs) {
    return Row{"  processor time (user + system)", Ms(Median(ours.cpu)), Ms(Median(theirs.cpu)),
               Fmt("%.2fx", Median(theirs.cpu) / Median(ours.cpu)), "", ""};
}

std::vector<Row> MachineCpuRows(const Side& ours, const Side& theirs) {
    // Other work of a shared machine swamps what is measured: told, not turned into a ratio.
    const double rest = std::max(Median(ours.rest), Median(theirs.rest));
    const std::string machineRatio = rest < 0.1 ? Fmt("%.2fx", Median(theirs.machine) / Median(ours.machine))
                                                : Fmt("none: %.1f cores busy at rest", rest);
    return {{"  processor time, whole machine (/proc/stat, less its load at rest)", Ms(Median(ours.machine)),
             Ms(Median(theirs.machine)), machineRatio, "", ""},
            {"  processor time, the process and the kernel's threads", Ms(Median(ours.kernel)),
             Ms(Median(theirs.kernel)), Fmt("%.2fx", Median(theirs.kernel) / Median(ours.kernel)), "", ""}};
}

// Interleaved and in alternating order, so that a busy machine hits both sides alike.
void RunCopy(const Bench& b) {
    const std::string& source = b.source;
    const std::string& out = b.out;
    Side oneOurs, oneCp, ext2Ours, ext2Cp, floppyOurs, floppySplit;
    std::size_t floppyPieces = 0;
    LoopExt2 ext2(b.work, kSourceSize + 128 * kMiB);
    for (int i = 0; i < b.runs; ++i) {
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
            [&] { ours(out, kSourceSize, oneOurs); RemoveContents(out); },
            [&] { theirs(cp, oneCp); RemoveContents(out); },
            [&] {
                OnWholeMachine(ext2Ours, [&] { ours(ext2.Dir(), kSourceSize, ext2Ours); });
                ext2.Clear();
            },
            [&] {
                OnWholeMachine(ext2Cp, [&] { theirs(cpSync, ext2Cp); });
                ext2.Clear();
            },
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
    const double floppyWithoutCreate = Median(floppyOurs.wall) - Median(floppyOurs.create);

    std::vector<Row> rows{
        {"one piece of 1 GiB on tmpfs, vs cp", MiBs(bytes, Median(oneOurs.wall)), MiBs(bytes, Median(oneCp.wall)) + " cp",
         RatioRange(oneOurs.wall, oneCp.wall), ">= 1.0x", Verdict(oneRatio >= 1.0)},
        CpuRow(oneOurs, oneCp),
        {"one piece of 1 GiB on ext2 (loop), vs cp && sync -f", MiBs(bytes, Median(ext2Ours.wall)),
         MiBs(bytes, Median(ext2Cp.wall)) + " cp+sync", RatioRange(ext2Ours.wall, ext2Cp.wall), ">= 0.95x",
         Verdict(ext2Ratio >= 0.95)},
        {"1457664-byte pieces (" + std::to_string(floppyPieces) + " files) on tmpfs, vs split",
         MiBs(bytes, Median(floppyOurs.wall)), MiBs(bytes, Median(floppySplit.wall)) + " split",
         RatioRange(floppyOurs.wall, floppySplit.wall), ">= 1.1x", Verdict(floppyRatio >= 1.1)},
        CpuRow(floppyOurs, floppySplit),
        {"  the same without our FileCreate time", MiBs(bytes, floppyWithoutCreate), "",
         Fmt("%.2fx", Median(floppySplit.wall) / floppyWithoutCreate), "", ""},
    };
    const std::vector<Row> machine = MachineCpuRows(ext2Ours, ext2Cp);
    rows.insert(rows.begin() + 3, machine.begin(), machine.end());
    std::printf("\nPiece writing (TFileCopier::Copy, the copy engine), 1 GiB of random bytes from a tmpfs:\n");
    PrintRows(rows);
    std::printf("  Ratio: our speed / theirs, wall clock; median of the runs (lowest-highest single run).\n"
                "  Ours per piece: FileCreate, Copy, FileClose, with the write-back of each chunk started as\n"
                "  it is written and the previous chunk's awaited, and fdatasync at the end. On tmpfs, where\n"
                "  flushing costs nothing, cp and split (-b 1457664) do not flush; on ext2 cp is followed by\n"
                "  sync -f, so both sides end with the bytes on the machine's disk (the loop device's image,\n"
                "  written with direct I/O). cp and split times include their process start (about 1 ms).\n"
                "  Processor time on tmpfs is the side's own (getrusage); on ext2 the write-back runs in the\n"
                "  kernel's threads for cp (the flusher, the loop device's workers) and partly in our process\n"
                "  (sync_file_range), so there the whole machine's is counted for both sides: all of it\n"
                "  (/proc/stat, less the load of a pause just before: meaningful on a quiet machine only),\n"
                "  and the kernel's threads with the side's own processes (steady on a busy one).\n"
                "  Of our time, FileCreate took %.1f ms for %zu pieces.\n",
                Median(floppyOurs.create), floppyPieces);
    std::fflush(stdout);
}
BENCH_PART("copy", 10, RunCopy);

}  // namespace
}  // namespace bench
