// A medium at a real stick's pace: ext2 over a loop device whose bytes are read and
// written at about 30 MB/s (a blkio cgroup limit on the device, for the processes put in
// that cgroup). The join from it against cat, and the verified split onto it with the
// checksums against without: there, hashing must not show.
#include "BenchSupport.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr std::uint64_t kPace = 30'000'000;   // bytes per second, each way
constexpr std::uint64_t kJoinSize = 256 * kMiB;
constexpr std::uint64_t kSplitSize = 128 * kMiB;
constexpr std::uint64_t kPieces = 4;

class SlowLoop {
public:
    explicit SlowLoop(const Bench& b)
        : image_(b.work + "/data/slow.img"), dir_(b.work + "/slow"),
          cgroup_("/sys/fs/cgroup/blkio/morcelor-bench-" + std::to_string(::getpid())) {
        fs::create_directories(dir_);
        RunChild({"truncate", "-s", std::to_string(kJoinSize + kSplitSize + 64 * kMiB), image_});
        RunChild({"mkfs.ext2", "-q", "-F", "-m", "0", image_});
        loop_ = RunChild({"losetup", "--find", "--show", image_}).out;
        while (!loop_.empty() && std::isspace(static_cast<unsigned char>(loop_.back()))) loop_.pop_back();
        RunChild({"mount", loop_, dir_});
        struct stat st {};
        if (::stat(loop_.c_str(), &st) != 0) DieErrno("stat " + loop_);
        if (::mkdir(cgroup_.c_str(), 0755) != 0) {
            std::printf("  (no blkio cgroup v1 here: %s)\n", std::strerror(errno));
            cgroup_.clear();
            return;
        }
        device_ = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        Limit();
    }
    ~SlowLoop() {
        if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
        if (!loop_.empty()) RunChild({"losetup", "-d", loop_});
        if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
        std::error_code ignored;
        fs::remove(dir_, ignored);
        fs::remove(image_, ignored);
    }
    SlowLoop(const SlowLoop&) = delete;
    SlowLoop& operator=(const SlowLoop&) = delete;

    bool Slowed() const { return !cgroup_.empty(); }
    // Sets the limits, which starts their accounting afresh. Left as it is, the accounting
    // carries over from one process of the cgroup to the next, which may then read up to
    // about 150 ms ahead of the pace, as the timing falls: set before each side, the
    // limits give both the same start.
    void Limit() const {
        const std::string limit = device_ + " " + std::to_string(kPace);
        for (const char* file : {"/blkio.throttle.read_bps_device", "/blkio.throttle.write_bps_device"}) {
            std::ofstream out(cgroup_ + file);
            out << limit << std::endl;
            if (!out) Die("cannot set " + cgroup_ + file);
        }
    }
    const std::string& Dir() const { return dir_; }
    // The command run in the cgroup whose disk is slow.
    std::vector<std::string> Slow(const std::vector<std::string>& args) const {
        std::vector<std::string> command{"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", cgroup_ + "/cgroup.procs"};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
    // The bytes the cgroup's processes have read from the device so far, as the limit counts them.
    std::uint64_t BytesRead() const {
        std::ifstream in(cgroup_ + "/blkio.throttle.io_service_bytes");
        std::string device, op;
        std::uint64_t bytes = 0;
        while (in >> device >> op) {
            if (device == device_ && op == "Read" && in >> bytes) return bytes;
            in.ignore(1 << 20, '\n');
        }
        return 0;
    }
    // Nothing of `dir` stays in memory: the next read comes from the device.
    static void Evict(const std::string& dir) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }

private:
    std::string image_, dir_, cgroup_, loop_, device_;
};

// The first `size` bytes of `source` as a set of kPieces pieces with its list, in `dir`.
std::vector<std::string> MakeSmallSet(const std::string& source, std::uint64_t size, const std::string& dir) {
    fs::create_directories(dir);
    RunChild({"sh", "-c", "cd \"$1\" && head -c \"$2\" \"$0\" | split -a 3 --numeric-suffixes=1 -b " +
                              std::to_string(size / kPieces) + " - source.bin. && cat source.bin.0* | sha256sum | "
                              "sed 's/-$/source.bin/' > list && sha256sum source.bin.0* > source.bin.sha256 && "
                              "cat list >> source.bin.sha256 && rm list && printf '\\004\\000\\000\\000' > source.bin.mcl",
              source, dir, std::to_string(size)});
    std::vector<std::string> pieces;
    for (std::uint64_t n = 1; n <= kPieces; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/source.bin.%03u", static_cast<unsigned>(n));
        pieces.push_back(dir + name);
    }
    return pieces;
}

void RunSlow(const Bench& b) {
    SlowLoop slow(b);
    if (!slow.Slowed()) {
        std::printf("\nA medium at 30 MB/s: skipped, no blkio cgroup to slow a loop device with.\n");
        return;
    }
    const std::string set = slow.Dir() + "/set";
    const std::vector<std::string> pieces = MakeSmallSet(b.source, kJoinSize, set);
    const std::string small = b.work + "/data/source128.bin";
    RunChild({"sh", "-c", "head -c \"$1\" \"$0\" > \"$2\"", b.source, std::to_string(kSplitSize), small});
    const std::string disk = slow.Dir() + "/disk";
    fs::create_directories(disk);
    std::vector<double> join, cat, hashed, plain, joinRead, catRead;
    // What a side read from the medium, in MiB: all of the pieces, if none stayed in memory.
    auto readBy = [&slow](std::vector<double>& into, const std::function<void()>& run) {
        slow.Limit();
        const std::uint64_t before = slow.BytesRead();
        run();
        into.push_back(double(slow.BytesRead() - before) / double(kMiB));
    };
    {
        Tmpfs out(b.work + "/joined-slow", "size=300m");
        for (int i = 0; i < b.runs; ++i) {
            std::vector<std::function<void()>> steps{
                [&] {
                    SlowLoop::Evict(set);
                    readBy(joinRead, [&] {
                        const ChildResult r =
                            RunChild(slow.Slow({b.self, "child", "join", set + "/source.bin.mcl", out.Dir()}));
                        // From the click: the user's wait, without the program's start.
                        join.push_back(r.Num("ms"));
                    });
                    RemoveContents(out.Dir());
                },
                [&] {
                    SlowLoop::Evict(set);
                    // $0 is the destination, "$@" every piece.
                    const std::string joined = out.Dir() + "/source.bin";
                    std::vector<std::string> command{"sh", "-c", "cat \"$@\" > \"$0\"", joined};
                    command.insert(command.end(), pieces.begin(), pieces.end());
                    readBy(catRead, [&] { cat.push_back(RunChild(slow.Slow(command)).wallMs); });
                    if (fs::file_size(joined) != kJoinSize)
                        Die("cat joined " + std::to_string(fs::file_size(joined)) + " bytes, not all the pieces");
                    RemoveContents(out.Dir());
                },
                [&] {
                    for (const bool hash : {i % 2 == 0, i % 2 != 0}) {
                        slow.Limit();
                        const ChildResult r =
                            RunChild(slow.Slow({b.self, "child", "verified", small, disk, hash ? "1" : "0"}));
                        (hash ? hashed : plain).push_back(r.Num("ms"));
                        RemoveContents(disk);
                        RunChild({"sync", "-f", disk});
                    }
                },
            };
            if (i % 2 == 1) std::reverse(steps.begin(), steps.end());
            for (auto& step : steps) step();
        }
    }
    fs::remove(small);
    std::printf("\nA medium at 30 MB/s (ext2 on a loop device, blkio cgroup limit on reads and writes):\n");
    PrintRows({
        {"join of 256 MiB in 4 pieces from it, vs cat", MiBs(double(kJoinSize), Median(join)),
         MiBs(double(kJoinSize), Median(cat)) + " cat", RatioRange(join, cat), ">= 0.95x",
         Verdict(Median(cat) / Median(join) >= 0.95)},
        {"verified split of 128 MiB onto it, with SHA-256 vs without", MiBs(double(kSplitSize), Median(hashed)),
         MiBs(double(kSplitSize), Median(plain)) + " without", RatioRange(plain, hashed), "<= 1.02x",
         Verdict(Median(hashed) <= 1.02 * Median(plain))},
    });
    std::printf("  The join: the worker from the click to the end (without the program's start), against\n"
                "  cat of the same four pieces (with the start of sh and cat), both in the same cgroup, the\n"
                "  pieces dropped from memory before each, the file written to the same tmpfs (no write of\n"
                "  either reaches the medium). Read from the medium, as the limit counts it: ours %.0f MiB,\n"
                "  cat %.0f MiB of 256 (the kernel's read-ahead is issued by the reader, and is held too).\n"
                "  30 MB/s is 28.6 MiB/s: a side at it reads the medium without a pause. The limits are set\n"
                "  anew before each side: otherwise the limit's accounting carries over from the process\n"
                "  before in the cgroup, which may let the next one read up to about 150 ms ahead of the\n"
                "  pace as the timing falls (single runs differed by up to 2 %% either way).\n"
                "  The split: the engine's write and check of one piece (as the worker's), with its two\n"
                "  checksums from the bytes read back or without; ratio: time with / time without. Reads and\n"
                "  writes the process issues are held to 30 MB/s each; the kernel's own background write-back\n"
                "  is not (a cgroup v1 limit), alike for both sides.\n",
                Median(joinRead), Median(catRead));
    std::fflush(stdout);
}
BENCH_PART("slow", 55, RunSlow);

}  // namespace
}  // namespace bench
