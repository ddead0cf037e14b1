// Peak memory of whole splits through the worker: 1 GiB into one piece, and a source of
// more than 4 GiB into capped pieces (with its speed against split -b).
#include "BenchSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace bench {
namespace {

// On a disk just big enough.
void RunMemory(const Bench& b) {
    std::vector<double> splitRss, idleRss, cpRss, splitHwm;
    {
        Tmpfs disk(b.work + "/disk", "size=1100m");
        for (int i = 0; i < b.runs; ++i) {
            ChildResult split = RunChild({b.self, "child", "split", b.source, disk.Dir(), "0"});
            splitRss.push_back(double(split.maxRssKiB));
            splitHwm.push_back(split.Num("hwm_kib"));
            if (i == 0) CheckSame(b.source, {disk.Dir() + "/source.bin.001"});
            RemoveContents(disk.Dir());
            idleRss.push_back(double(RunChild({b.self, "child", "idle", disk.Dir(), "300"}).maxRssKiB));
            cpRss.push_back(double(RunChild({"cp", b.source, disk.Dir() + "/copy"}).maxRssKiB));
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
}
BENCH_PART("memory", 30, RunMemory);

// A source larger than 4 GiB into pieces capped at 1 GiB, all on one disk: memory stays
// flat, and the speed against split -b with the same piece size.
void RunLarge(const Bench& b) {
    constexpr std::uint64_t kLargeSize = 4 * 1024 * kMiB + 5 * kMiB;
    constexpr std::uint64_t kCap = 1024 * kMiB;
    const std::string large = b.work + "/data/large.bin";
    {
        // Sparse but for random bytes at its start and its end.
        std::ofstream(large).close();
        fs::resize_file(large, kLargeSize);
        std::fstream file(large, std::ios::binary | std::ios::in | std::ios::out);
        std::string bytes(4 * kMiB, '\0');
        for (auto& c : bytes) c = static_cast<char>(std::rand());
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.seekp(static_cast<std::streamoff>(kLargeSize - bytes.size()));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<double> oursMs, splitMs, rss;
    std::string used;
    {
        Tmpfs disk(b.work + "/disk", "size=4400m");
        for (int i = 0; i < b.runs; ++i) {
            ChildResult r = RunChild({b.self, "child", "capped", large, disk.Dir(), std::to_string(kCap)});
            oursMs.push_back(r.wallMs);
            rss.push_back(double(r.maxRssKiB));
            used = r.values["disks"];
            RemoveContents(disk.Dir());
            splitMs.push_back(RunChild({"split", "-b", std::to_string(kCap), large, disk.Dir() + "/x"}).wallMs);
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
BENCH_PART("large", 40, RunLarge);

}  // namespace
}  // namespace bench
