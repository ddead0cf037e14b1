// Benchmarks of the program: piece-writing speed against cp and split, the read-back of
// pieces, peak memory of whole splits, start-up time and GUI-thread stalls during a split
// and with a drive on a store that hangs.
// Each concern is a part in a file of its own (BENCH_PART); run by bench/run.sh, which
// hands over a scratch directory with a tmpfs mounted on <work>/data.
//
//   morcelor_bench run <work> [runs] [parts]  the table; parts: any of copy,check,memory,large,gui,store,join,slow (all by default)
//   morcelor_bench child <mode> ...           one measurement in a fresh process (BENCH_CHILD)
//   morcelor_bench child pieces <source> <dir> <piece size>   one cut, e.g. under perf
#include "BenchSupport.h"

#include <platform/Hash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/utsname.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {
namespace {

struct Part {
    std::string name;
    int order;
    PartRun run;
};

struct Child {
    std::string mode;
    std::size_t argCount;
    ChildRun run;
};

std::vector<Part>& Parts() {
    static std::vector<Part> parts;
    return parts;
}

std::vector<Child>& Children() {
    static std::vector<Child> children;
    return children;
}

std::int64_t gMainAt = 0;

const char* const kAllParts = "copy,check,memory,large,gui,store,join,slow";

int Run(const std::string& work, int runs, const std::string& wanted) {
    Bench b;
    b.work = work;
    b.runs = runs;
    b.source = work + "/data/source.bin";
    b.source256 = work + "/data/source256.bin";
    b.out = work + "/data/out";
    b.self = fs::read_symlink("/proc/self/exe").string();

    utsname un{};
    uname(&un);
    double load = 0;
    getloadavg(&load, 1);
    std::printf("Le Morcelor benchmarks: median of %d runs, kernel %s, %ld cores, load average %.2f\n", runs,
                un.release, sysconf(_SC_NPROCESSORS_ONLN), load);
    std::printf("SHA-256: %s\n", TSha256::BothAtOnce()
                                      ? "the processor's SHA instructions, a split's or a join's two checksums "
                                        "at once on one thread"
                                      : "libcrypto's code (no SHA instructions here), each checksum on a "
                                        "thread of its own");
    std::fflush(stdout);

    FillRandom(b.source, kSourceSize);
    FillRandom(b.source256, kStallSourceSize);
    fs::create_directories(b.out);

    std::vector<Part> parts = Parts();
    std::sort(parts.begin(), parts.end(), [](const Part& x, const Part& y) { return x.order < y.order; });
    for (const Part& part : parts)
        if (wanted.find(part.name) != std::string::npos) part.run(b);
    return 0;
}

}  // namespace

bool RegisterPart(const char* name, int order, PartRun run) {
    Parts().push_back({name, order, run});
    return true;
}

bool RegisterChild(const char* mode, std::size_t argCount, ChildRun run) {
    Children().push_back({mode, argCount, run});
    return true;
}

std::int64_t MainStartedNs() { return gMainAt; }

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    gMainAt = NowNs();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] {
        std::fprintf(stderr, "usage: morcelor_bench run <work> [runs] [parts]\n"
                             "       morcelor_bench child <mode> <args...>\n");
        return 2;
    };
    if (args.empty()) return usage();
    if (args[0] == "run" && args.size() >= 2)
        return Run(args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : 7, args.size() > 3 ? args[3] : kAllParts);
    if (args[0] != "child" || args.size() < 2) return usage();
    for (const Child& child : Children())
        if (child.mode == args[1] && child.argCount == args.size() - 2)
            return child.run(std::vector<std::string>(args.begin() + 2, args.end()));
    return usage();
}
