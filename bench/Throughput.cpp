// Piece writing against cp and split: the copy engine in this process, 1 GiB of random
// bytes from a tmpfs into one piece (tmpfs; ext2 over a loop device) and into 1.44 MB pieces.
#include "BenchSupport.h"
#include "EngineRuns.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace bench {
namespace {

struct Side {
    std::vector<double> wall, cpu, create;
};

Row CpuRow(const Side& ours, const Side& theirs) {
    return Row{"  processor time (user + system)", Ms(Median(ours.cpu)), Ms(Median(theirs.cpu)),
               Fmt("%.2fx", Median(theirs.cpu) / Median(ours.cpu)), "", ""};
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
            [&] { ours(ext2.Dir(), kSourceSize, ext2Ours); ext2.Clear(); },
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
    const double floppyWithoutCreate = Median(floppyOurs.wall) - Median(floppyOurs.create);

    std::printf("\nPiece writing (TFileCopier::Copy, the copy engine), 1 GiB of random bytes from a tmpfs:\n");
    PrintRows({
        {"one piece of 1 GiB on tmpfs, vs cp", MiBs(bytes, Median(oneOurs.wall)), MiBs(bytes, Median(oneCp.wall)) + " cp",
         RatioRange(oneOurs.wall, oneCp.wall), ">= 1.0x", Verdict(oneRatio >= 1.0)},
        CpuRow(oneOurs, oneCp),
        {"one piece of 1 GiB on ext2 (loop), vs cp && sync -f", MiBs(bytes, Median(ext2Ours.wall)),
         MiBs(bytes, Median(ext2Cp.wall)) + " cp+sync", RatioRange(ext2Ours.wall, ext2Cp.wall), ">= 0.95x",
         Verdict(ext2Ratio >= 0.95)},
        CpuRow(ext2Ours, ext2Cp),
        {"1457664-byte pieces (" + std::to_string(floppyPieces) + " files) on tmpfs, vs split",
         MiBs(bytes, Median(floppyOurs.wall)), MiBs(bytes, Median(floppySplit.wall)) + " split",
         RatioRange(floppyOurs.wall, floppySplit.wall), ">= 1.1x", Verdict(floppyRatio >= 1.1)},
        CpuRow(floppyOurs, floppySplit),
        {"  the same without our FileCreate time", MiBs(bytes, floppyWithoutCreate), "",
         Fmt("%.2fx", Median(floppySplit.wall) / floppyWithoutCreate), "", ""},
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
BENCH_PART("copy", 10, RunCopy);

}  // namespace
}  // namespace bench
