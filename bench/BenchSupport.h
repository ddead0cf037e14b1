// What every benchmark shares: clocks, child processes, scratch file systems, the table,
// and the list of measurements (parts) and of child modes that main() runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct rusage;

namespace bench {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kSourceSize = 1024 * kMiB;
constexpr std::uint64_t kStallSourceSize = 256 * kMiB;
constexpr std::uint64_t kFloppy = 1457664;   // a 1.44 MB diskette's free space

// What run.sh hands over, and the sources made once for all parts.
struct Bench {
    std::string work;        // scratch directory, a tmpfs mounted on <work>/data
    int runs = 7;
    std::string source;      // kSourceSize random bytes on that tmpfs
    std::string source256;   // kStallSourceSize random bytes
    std::string out;         // an empty directory on that tmpfs
    std::string self;        // this binary, for its child modes
};

// A measurement and its table: run in `order` when its name is among the parts asked for.
using PartRun = void (*)(const Bench&);
bool RegisterPart(const char* name, int order, PartRun run);
#define BENCH_PART(name, order, run) \
    [[maybe_unused]] static const bool benchPart_##run = ::bench::RegisterPart(name, order, run)

// `morcelor_bench child <mode> <args...>`: one measurement in a fresh process.
using ChildRun = int (*)(const std::vector<std::string>& args);
bool RegisterChild(const char* mode, std::size_t argCount, ChildRun run);
#define BENCH_CHILD(mode, argCount, run) \
    [[maybe_unused]] static const bool benchChild_##run = ::bench::RegisterChild(mode, argCount, run)

std::int64_t NowNs();
// When main() was entered.
std::int64_t MainStartedNs();

[[noreturn]] void Die(const std::string& what);
[[noreturn]] void DieErrno(const std::string& what);

double Median(std::vector<double> v);
double Max(const std::vector<double>& v);
double Min(const std::vector<double>& v);

// This process's peak resident memory so far.
long VmHWMKiB();
double CpuMs(const rusage& u);
// This process's processor time (user + system).
double SelfCpuMs();
// The processor time the whole machine has spent so far, every core, user and system
// (kernel threads such as the flusher and the loop device's workers included).
double MachineCpuMs();
// The processor time of the kernel's own threads so far (the flusher, the loop device's
// and the block layer's workers): work done for a process outside its own account.
double KernelThreadsCpuMs();

struct ChildResult {
    int status = -1;
    bool killed = false;     // still running at its time limit, and killed
    std::int64_t endedAt = 0;   // NowNs() when it ended or was killed
    double wallMs = 0;
    double cpuMs = 0;   // user + system
    long maxRssKiB = 0;
    std::string out;
    std::map<std::string, std::string> values;   // "key=value" words of the output
    double Num(const std::string& key) const;
};

// Runs args[0] (looked up in PATH) and waits for it; its stdout is kept, stderr passes
// through. Any status but 0 ends the benchmark.
ChildResult RunChild(const std::vector<std::string>& args);
// The same for a child that may hang: killed, with its process group, when it has not
// ended within `limitMs`. Its failure is returned, not fatal. With MORCELOR_BENCH_GDB=1
// the stack of its main thread goes to stderr before the kill. `unstick` ends what it may
// wait for in the kernel (a store's server): for the debugger to stop it, and for the
// kill to take when a server holds its call.
ChildResult RunChildWithin(const std::vector<std::string>& args, int limitMs,
                           const std::function<void()>& unstick = {});

// ---------------------------------------------------------------- files and disks

void FillRandom(const std::string& path, std::uint64_t size);
void RemoveContents(const std::string& dir);
// Compares the concatenation of `parts` with `source`.
void CheckSame(const std::string& source, const std::vector<std::string>& parts);

// A tmpfs of its own, mounted for the life of the object.
class Tmpfs {
public:
    Tmpfs(std::string dir, const std::string& options);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};

// An ext2 volume over a loop device whose image is a file on the machine's own disk: a
// medium with a write-back to wait for, as a USB stick has.
class LoopExt2 {
public:
    LoopExt2(const std::string& work, std::uint64_t bytes);
    ~LoopExt2();
    LoopExt2(const LoopExt2&) = delete;
    LoopExt2& operator=(const LoopExt2&) = delete;
    const std::string& Dir() const { return dir_; }
    // Empties it, with the freeing of its blocks on the medium before the next run.
    void Clear();

private:
    std::string image_, dir_, loop_;
};

// ---------------------------------------------------------------- the table

struct Row {
    std::string what, ours, theirs, ratio, target, verdict;
};

std::string Fmt(const char* format, double v);
std::string MiBs(double bytes, double ms);
std::string MiB(double kib);
std::string Ms(double ms);
std::string Verdict(bool ok);
// The ratio theirs / ours of the medians, and in brackets the range of the ratios run by
// run: how far the machine's noise goes.
std::string RatioRange(const std::vector<double>& ours, const std::vector<double>& theirs);
void PrintRows(const std::vector<Row>& rows);

}  // namespace bench
