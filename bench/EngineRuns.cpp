#include "EngineRuns.h"

#include "BenchSupport.h"

#include <platform/FileCopy.h>
#include <platform/Hash.h>
#include <platform/HashStage.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace bench {

double WritePieces(const std::string& source, const std::string& dir, std::uint64_t pieceSize,
                   std::vector<std::string>* names, double* cpuMs, double* createMs) {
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

double ReadBack(const std::string& source, const std::string& piece, double* cpuMs, bool hash) {
    int src = FileOpen(source.c_str(), fmOpenRead | fmShareExclusive);
    int target = FileOpenFromMedium(piece.c_str());
    if (src < 0 || target < 0) Die("cannot open " + source + " or " + piece);
    const std::uint64_t size = static_cast<std::uint64_t>(FileSeek(target, 0, 2));
    const double cpuStarted = SelfCpuMs();
    std::int64_t started = NowNs();
    TFileCopier copier;
    // As the worker checks a disk: the piece's and the whole file's runs on the stage's threads.
    TSha256Stage hashes(2);
    TCompareResult check = hash ? copier.Compare(src, 0, target, 0, size, [] {}, {}, hashes)
                                : copier.Compare(src, 0, target, 0, size, [] {});
    if (hash && (hashes.Get(0).HexDigest().size() != 64 || hashes.Get(1).HexDigest().size() != 64)) Die("no checksum");
    double ms = double(NowNs() - started) / 1e6;
    if (cpuMs) *cpuMs = SelfCpuMs() - cpuStarted;
    if (check.Outcome != cmSame) Die("the read-back of " + piece + " failed, outcome " + std::to_string(check.Outcome));
    FileClose(target);
    FileClose(src);
    return ms;
}

}  // namespace bench

namespace {

// child pieces <source> <dir> <piece size>: one cut, as in the table, e.g. under perf.
int ChildPieces(const std::vector<std::string>& args) {
    double ms = bench::WritePieces(args[0], args[1], std::strtoull(args[2].c_str(), nullptr, 10), nullptr);
    std::printf("ms=%.3f\n", ms);
    return 0;
}
BENCH_CHILD("pieces", 3, ChildPieces);

// child verified <source> <dir> <hash 0|1>: one piece written and read back, with or
// without its checksums, in a process of its own (e.g. in a cgroup that slows its disk).
int ChildVerified(const std::vector<std::string>& args) {
    const double cpuStarted = bench::SelfCpuMs();
    const double write = bench::WritePieces(args[0], args[1], ~std::uint64_t(0) >> 1, nullptr);
    const double check = bench::ReadBack(args[0], args[1] + "/piece.001", nullptr, args[2] == "1");
    std::printf("ms=%.3f cpu_ms=%.3f\n", write + check, bench::SelfCpuMs() - cpuStarted);
    return 0;
}
BENCH_CHILD("verified", 3, ChildVerified);

}  // namespace
