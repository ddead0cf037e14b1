// The read-back of written pieces from their medium: TFileCopier::Compare on a handle of
// FileOpenFromMedium, against one direct read of the same file by dd, and a whole verified
// split through the worker against a write and one direct read by the system's tools.
#include "BenchSupport.h"
#include "EngineRuns.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <platform/Hash.h>
#include <platform/SysUtils.h>

namespace bench {
namespace {

// One read of a file from its medium by dd, direct, 2 MiB at a time: the bound.
std::vector<std::string> DirectRead(const std::string& file) {
    return {"dd", "if=" + file, "of=/dev/null", "bs=2M", "iflag=direct", "status=none"};
}

// child readback <source> <piece>: the check of one piece, as in the table, e.g. under perf.
int ChildReadBack(const std::vector<std::string>& args) {
    double cpu = 0;
    const double ms = ReadBack(args[0], args[1], &cpu);
    std::printf("ms=%.3f cpu_ms=%.3f\n", ms, cpu);
    return 0;
}
BENCH_CHILD("readback", 2, ChildReadBack);

// The processor time of one SHA-256 pass over a file (in memory), on one thread.
double OnePassCpuMs(const std::string& file) {
    const int fd = FileOpen(file.c_str(), fmOpenRead);
    if (fd < 0) Die("cannot open " + file);
    std::vector<char> block(4 * kMiB);
    const double started = SelfCpuMs();
    TSha256 hash;
    for (int n; (n = FileRead(fd, block.data(), static_cast<unsigned>(block.size()))) > 0;)
        hash.Add(block.data(), static_cast<std::size_t>(n));
    if (hash.HexDigest().size() != 64) Die("no checksum");
    const double ms = SelfCpuMs() - started;
    FileClose(fd);
    return ms;
}

void RunCheck(const Bench& b) {
    std::vector<double> oneWrite, oneCheck, ext2Write, ext2Check, ext2Read, splitOurs, splitTheirs;
    std::vector<double> checkCpu, readCpu, hashed, plain, hashedCpu, plainCpu, onePassCpu;
    LoopExt2 ext2(b.work, kSourceSize + 128 * kMiB);
    const std::string copy = ext2.Dir() + "/copy";
    const std::vector<std::string> writeAndRead{
        "sh", "-c", "cp \"$0\" \"$1\" && sync -f \"$1\" && dd if=\"$1\" of=/dev/null bs=2M iflag=direct status=none",
        b.source, copy};
    for (int i = 0; i < b.runs; ++i) {
        std::vector<std::function<void()>> steps{
            [&] {
                oneWrite.push_back(WritePieces(b.source, b.out, kSourceSize, nullptr));
                oneCheck.push_back(ReadBack(b.source, b.out + "/piece.001"));
                RemoveContents(b.out);
            },
            [&] {
                ext2Write.push_back(WritePieces(b.source, ext2.Dir(), kSourceSize, nullptr));
                // The check and one read of the piece from the medium, past the page cache
                // (the bound), one after the other, in turns first: what the medium's own
                // caches keep helps either side alike.
                auto check = [&] {
                    double cpu = 0;
                    ext2Check.push_back(ReadBack(b.source, ext2.Dir() + "/piece.001", &cpu));
                    checkCpu.push_back(cpu);
                };
                auto read = [&] {
                    const ChildResult r = RunChild(DirectRead(ext2.Dir() + "/piece.001"));
                    ext2Read.push_back(r.wallMs);
                    readCpu.push_back(r.cpuMs);
                };
                if (i % 2 == 0) {
                    check();
                    read();
                } else {
                    read();
                    check();
                }
                ext2.Clear();
            },
            [&] {
                // From the click on "Découpe" to the end: the piece written, the disk read
                // back, the count file written and read back.
                splitOurs.push_back(RunChild({b.self, "child", "split", b.source, ext2.Dir(), "0"}).Num("ms"));
                if (i == 0) CheckSame(b.source, {ext2.Dir() + "/source.bin.001"});
                ext2.Clear();
            },
            [&] {
                splitTheirs.push_back(RunChild(writeAndRead).wallMs);
                ext2.Clear();
            },
            [&] {
                // The engine's verified split, with and without the checksums of the piece
                // and of the whole file from the bytes read back, in turns first.
                for (const bool hash : {i % 2 == 0, i % 2 != 0}) {
                    double cpu = 0;
                    const double write = WritePieces(b.source, ext2.Dir(), kSourceSize, nullptr);
                    const double check = ReadBack(b.source, ext2.Dir() + "/piece.001", &cpu, hash);
                    (hash ? hashed : plain).push_back(write + check);
                    (hash ? hashedCpu : plainCpu).push_back(cpu);
                    ext2.Clear();
                }
                onePassCpu.push_back(OnePassCpuMs(b.source));
            },
        };
        if (i % 2 == 1) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
    }
    const double bytes = double(kSourceSize);
    const double checkRatio = Median(ext2Read) / Median(ext2Check);
    std::printf("\nRead-back (TFileCopier::Compare from FileOpenFromMedium), the 1 GiB piece just written:\n");
    PrintRows({
        {"read-back of the 1 GiB piece on tmpfs, vs its write", MiBs(bytes, Median(oneCheck)), "",
         Fmt("%.2fx", Median(oneCheck) / Median(oneWrite)), "", ""},
        {"check of the 1 GiB piece on ext2 (loop), vs dd bs=2M iflag=direct", MiBs(bytes, Median(ext2Check)),
         MiBs(bytes, Median(ext2Read)) + " dd", RatioRange(ext2Check, ext2Read), ">= 0.8x", Verdict(checkRatio >= 0.8)},
        {"  processor time (user + system)", Ms(Median(checkCpu)), Ms(Median(readCpu)),
         Fmt("%.2fx", Median(readCpu) / Median(checkCpu)), "", ""},
        {"  the same against its write", "", "", Fmt("%.2fx", Median(ext2Check) / Median(ext2Write)), "", ""},
        {"verified split of 1 GiB on ext2 (loop), vs write + one direct read", MiBs(bytes, Median(splitOurs)),
         MiBs(bytes, Median(splitTheirs)) + " cp+sync+dd", RatioRange(splitOurs, splitTheirs), "", ""},
        {"verified split with SHA-256 (piece and file), vs without", MiBs(bytes, Median(hashed)),
         MiBs(bytes, Median(plain)) + " without", RatioRange(plain, hashed), "<= 1.2x (1.1x quiet)",
         Verdict(Median(hashed) <= 1.2 * Median(plain))},
        {"  processor time of the check, with and without", Ms(Median(hashedCpu)), Ms(Median(plainCpu)), "", "", ""},
        {"  processor time of the two checksums, vs two SHA-256 passes", Ms(Median(hashedCpu) - Median(plainCpu)),
         Ms(2 * Median(onePassCpu)), Fmt("%.2fx", (Median(hashedCpu) - Median(plainCpu)) / (2 * Median(onePassCpu))),
         "about 1x", Verdict((Median(hashedCpu) - Median(plainCpu)) <= 1.25 * 2 * Median(onePassCpu))},
    });
    std::printf("  Ratio: our speed / theirs, wall clock; median of the runs (lowest-highest single run).\n"
                "  The check reads the piece with direct I/O in 512 KiB stretches, four in flight, and\n"
                "  compares each with the source's bytes (in memory) while the next ones are read; dd\n"
                "  reads 2 MiB at a time, one after the other. The verified split goes through the worker,\n"
                "  from the click to its end: the piece, its read-back, the count file and its read-back;\n"
                "  the reference is cp && sync -f, then dd iflag=direct of the copy.\n\n"
                "  With SHA-256: the engine's write and check of the piece, the bytes read back hashed\n"
                "  twice (the piece's and the whole file's checksum, both at once on one thread with the\n"
                "  processor's SHA instructions, while the next stretches are read), against the same\n"
                "  without; ratio: time with / time without.\n"
                "  One SHA-256 pass: the source read from memory in 4 MiB blocks and hashed on one thread.\n");
    std::fflush(stdout);
}
BENCH_PART("check", 20, RunCheck);

}  // namespace
}  // namespace bench
