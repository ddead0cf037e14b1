// The copy engine on real files and media: every way a copy can end, what it leaves on the
// target, and where it leaves the source.
#include "CallGate.h"
#include "Pattern.h"
#include "Processes.h"
#include "ScratchDisk.h"
#include "Volumes.h"

#include <platform/FileCopy.h>
#include <platform/Hash.h>
#include <platform/HashStage.h>
#include <platform/SysUtils.h>
#include <platform/WinBase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The plain reference: one SHA-256 pass over all the bytes at once.
AnsiString OnePass(const std::string& bytes) {
    TSha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.HexDigest();
}

// What a copy ended with, in a form that crosses a pipe from a child process.
struct Ended {
    TCopyOutcome outcome = coDone;
    std::uint64_t written = 0;
    DWORD error = 0;
    std::int64_t sourceAt = -1;   // the source's position afterwards
    int err = 0;                  // the errno behind `error`
};

Ended CopyOnce(int source, int target, std::uint64_t size) {
    TFileCopier copier;
    const TCopyResult r = copier.Copy(source, target, size, [] {});
    return {r.Outcome, r.Written, r.Error, ::lseek(source, 0, SEEK_CUR), r.Errno};
}

// Runs the copy in a child process whose files may not grow past `cap` bytes, with
// SIGXFSZ ignored: every file system then answers EFBIG there, as at its own size limit.
Ended RunCapped(int source, int target, std::uint64_t size, std::uint64_t cap) {
    int fds[2];
    if (::pipe(fds) != 0) return {coReadFailed, 0, 0, -2};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{cap, cap};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const Ended ended = CopyOnce(source, target, size);
        const bool sent = ::write(fds[1], &ended, sizeof ended) == static_cast<ssize_t>(sizeof ended);
        ::_exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    Ended ended{};
    const bool got = ::read(fds[0], &ended, sizeof ended) == static_cast<ssize_t>(sizeof ended);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return ended;
}

// ---------------------------------------------------------------- the table

// One copy: the source holds `sourceBytes` bytes, the copy asks for `size` of them
// starting at `from`, onto a target that `Place` makes.
struct CopyCase {
    const char* name;
    std::uint64_t sourceBytes;
    std::uint64_t from;
    std::uint64_t size;
    enum Target {
        PlainFile,     // a file on the scratch directory
        AppendFile,    // opened for appending: sendfile refuses it, the buffer copies
        PipeSource,    // the source comes through a pipe: sendfile refuses it too
        SmallTmpfs,    // a 1 MiB tmpfs: ENOSPC part way
        Ext2Floppy,    // 1.44 MB ext2: whole writes refused before the last byte fits
    } target;
    std::uint64_t cap;   // RLIMIT_FSIZE of the copying process, 0 for none
    TCopyOutcome outcome;
    // Bytes expected on the target; kWhatFits when the medium decides.
    std::uint64_t written;
    DWORD error;
};

constexpr std::uint64_t kWhatFits = ~std::uint64_t(0);

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class Copies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(Copies, EndAsExpectedWithExactlyTheRightBytes) {
    const CopyCase& c = GetParam();
    const bool needsMount = c.target == CopyCase::SmallTmpfs || c.target == CopyCase::Ext2Floppy;
    if (needsMount && !Volumes::CanMount()) GTEST_SKIP() << "mounting needs root and mkfs.ext2";

    Volumes volumes;
    ScratchDisk scratch;
    const std::string bytes = Pattern(c.sourceBytes);
    const std::string sourcePath = scratch.Base() + "/source";
    WriteFile(sourcePath, bytes);

    std::string dir = scratch.Base();
    int disk = -1;
    switch (c.target) {
    case CopyCase::SmallTmpfs: disk = volumes.AddRamDisk("1m"); break;
    case CopyCase::Ext2Floppy: disk = volumes.AddFloppy(); break;
    default: break;
    }
    if (disk >= 0) dir = fs::path(volumes.PathOn(disk, "x")).parent_path().string();
    const std::string targetPath = dir + "/piece";

    int source = -1;
    std::thread feeder;
    int pipeFds[2] = {-1, -1};
    if (c.target == CopyCase::PipeSource) {
        ASSERT_EQ(::pipe(pipeFds), 0);
        source = pipeFds[0];
        feeder = std::thread([&] {
            const std::string rest = bytes.substr(c.from);
            std::size_t done = 0;
            while (done < rest.size()) {
                const ssize_t n = ::write(pipeFds[1], rest.data() + done, rest.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(pipeFds[1]);
        });
    } else {
        source = FileOpen(sourcePath, fmOpenRead | fmShareDenyNone);
        ASSERT_GE(source, 0);
        ASSERT_EQ(FileSeek(source, static_cast<std::int64_t>(c.from), 0), static_cast<std::int64_t>(c.from));
    }
    const int target = c.target == CopyCase::AppendFile
                           ? ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)
                           : FileCreate(targetPath);
    ASSERT_GE(target, 0) << std::strerror(errno);

    const Ended ended = c.cap ? RunCapped(source, target, c.size, c.cap) : CopyOnce(source, target, c.size);
    if (feeder.joinable()) {
        // Whatever the copy left in the pipe, so that the feeder ends.
        char sink[65536];
        while (::read(source, sink, sizeof sink) > 0) {}
        feeder.join();
    }
    FileClose(target);
    FileClose(source);

    EXPECT_EQ(ended.outcome, c.outcome);
    EXPECT_EQ(ended.error, c.error);
    const std::string onTarget = Slurp(targetPath);
    if (c.written == kWhatFits) {
        EXPECT_GT(ended.written, 0u);
        EXPECT_LT(ended.written, c.size);
    } else {
        EXPECT_EQ(ended.written, c.written);
    }
    // What the copy says it wrote is what the target holds: the source's bytes from where
    // the copy started.
    ASSERT_EQ(onTarget.size(), ended.written);
    EXPECT_TRUE(onTarget == bytes.substr(c.from, onTarget.size())) << "the target's bytes differ from the source's";
    // The rest of the source is left for the next file.
    if (c.target != CopyCase::PipeSource) {
        EXPECT_EQ(ended.sourceAt, static_cast<std::int64_t>(c.from + ended.written));
    }

    if (c.target == CopyCase::Ext2Floppy || c.target == CopyCase::SmallTmpfs) {
        // Full to the last byte: not a single one more goes in.
        const int more = ::open(targetPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(more, 0);
        const char one = 'x';
        EXPECT_EQ(::write(more, &one, 1), -1) << "the medium still had room";
        ::close(more);
    }
}

const CopyCase kCases[] = {
    {"kernel copy from the middle of the source", 3 * kMiB + 77, kMiB + 5, 2 * kMiB, CopyCase::PlainFile, 0, coDone,
     2 * kMiB, 0},
    {"refused sendfile: the target appends", 3 * kMiB + 77, 11, 3 * kMiB, CopyCase::AppendFile, 0, coDone, 3 * kMiB, 0},
    {"refused sendfile: the source is a pipe", 3 * kMiB + 77, 0, 3 * kMiB + 77, CopyCase::PipeSource, 0, coDone,
     3 * kMiB + 77, 0},
    {"source shorter than announced", 300001, 1, 500000, CopyCase::PlainFile, 0, coSourceShort, 300000, 0},
    {"source shorter than announced, through the buffer", 300001, 1, 500000, CopyCase::AppendFile, 0, coSourceShort,
     300000, 0},
    {"ENOSPC: a medium filling up", 3 * kMiB, 0, 3 * kMiB, CopyCase::SmallTmpfs, 0, coDiskFull, kWhatFits,
     ERROR_DISK_FULL},
    {"short writes: an ext2 floppy filled to its last byte", 2 * kMiB, 0, 2 * kMiB, CopyCase::Ext2Floppy, 0,
     coDiskFull, kWhatFits, ERROR_DISK_FULL},
    {"EFBIG: the file size cap, kernel copy", 2 * kMiB, 3, 2 * kMiB, CopyCase::PlainFile, 700001, coFileTooLarge,
     700001, ERROR_FILE_TOO_LARGE},
    {"EFBIG: the file size cap, through the buffer", 2 * kMiB, 3, 2 * kMiB, CopyCase::AppendFile, 700001,
     coFileTooLarge, 700001, ERROR_FILE_TOO_LARGE},
    {"EFBIG: a cap on a chunk's edge", 2 * kMiB, 0, 2 * kMiB, CopyCase::PlainFile, 32 * kKiB, coFileTooLarge,
     32 * kKiB, ERROR_FILE_TOO_LARGE},
    {"EFBIG: a cap just above the size asked", 2 * kMiB, 0, kMiB, CopyCase::PlainFile, kMiB + 1, coDone, kMiB, 0},
};

INSTANTIATE_TEST_SUITE_P(FileCopy, Copies, ::testing::ValuesIn(kCases));

// ---------------------------------------------------------------- EIO

// An ext2 floppy on a loop device that loses all but its first 256 KiB while mounted, as
// a disk whose end goes bad: what is in the page cache stays, anything that has to reach
// the device there answers EIO.
class FadingFloppy {
public:
    explicit FadingFloppy(const Volumes& volumes)
        : image_(volumes.Base() + "/fading.img"), dir_(volumes.Base() + "/fading") {
        fs::create_directory(dir_);
        if (!Volumes::Run({"truncate", "-s", "1440K", image_}) ||
            !Volumes::Run({"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", image_}))
            return;
        if (FILE* out = ::popen((Executable("losetup") + " --find --show " + image_).c_str(), "r")) {
            char line[128] = {};
            if (std::fgets(line, sizeof line, out)) loop_ = std::string(line, std::strcspn(line, "\n"));
            ::pclose(out);
        }
        mounted_ = !loop_.empty() && ::mount(loop_.c_str(), dir_.c_str(), "ext2", 0, nullptr) == 0;
    }
    ~FadingFloppy() {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
        if (!loop_.empty()) Volumes::Run({"losetup", "-d", loop_});
    }
    bool Mounted() const { return mounted_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    bool Fade() {
        return ::sync(), Volumes::Run({"truncate", "-s", "256K", image_}) && Volumes::Run({"losetup", "-c", loop_});
    }

private:
    std::string image_, dir_, loop_;
    bool mounted_ = false;
};

// Write-back that fails: the data got to the page cache, the device refuses it. The copy
// reports a write failure, never a full or done target, with the device's reason.
TEST(FileCopyErrors, WriteBackFailures) {
    if (!Volumes::CanMount()) GTEST_SKIP() << "mounting needs root and mkfs.ext2";
    ScratchDisk scratch;
    WriteFile(scratch.Base() + "/source", Pattern(kMiB));
    // Each case readies the piece on a disk of its own; "" when it could not.
    struct Case {
        const char* name;
        std::function<std::string(Volumes&, std::optional<FadingFloppy>&)> piece;
        DWORD error;
    };
    const Case cases[] = {
        {"EIO: the device fails its writes",
         [](Volumes& volumes, std::optional<FadingFloppy>& disk) {
             disk.emplace(volumes);
             if (!disk->Mounted()) return std::string();
             // The piece's blocks exist before the device fades: the copy overwrites them.
             WriteFile(disk->Path("piece"), std::string(kMiB, '\0'));
             return disk->Fade() ? disk->Path("piece") : std::string();
         },
         ERROR_WRITE_FAULT},
        {"ENOSPC at write-back: the device's own store is full",
         [](Volumes& volumes, std::optional<FadingFloppy>&) {
             const std::string path = volumes.PathOn(volumes.AddFailingFloppy("300k"), "piece");
             const int fd = FileCreate(path);
             if (fd < 0) return std::string();
             FileClose(fd);
             return path;
         },
         ERROR_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volumes volumes;
        std::optional<FadingFloppy> fading;
        const std::string piece = c.piece(volumes, fading);
        ASSERT_FALSE(piece.empty());
        const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
        const int target = FileOpen(piece, fmOpenWrite);
        ASSERT_GE(source, 0);
        ASSERT_GE(target, 0);
        const Ended ended = CopyOnce(source, target, kMiB);
        FileClose(target);
        FileClose(source);
        EXPECT_EQ(ended.outcome, coWriteFailed);
        EXPECT_EQ(ended.error, c.error);
    }
}

// The target's flush refused with errnos that share one code: the copy keeps which errno
// it was, so that the user is told a store cut off apart from a disk pulled out.
TEST(FileCopyErrors, WriteFailuresKeepTheirErrno) {
    ScratchDisk scratch;
    WriteFile(scratch.Base() + "/source", Pattern(kMiB));
    struct Case {
        const char* name;
        callgate::Call call;   // a chunk's write-back, or the final flush
        int err;
        DWORD error;
    };
    const Case cases[] = {
        {"a store whose connection is gone", callgate::Call::FlushRange, ENOTCONN, ERROR_GEN_FAILURE},
        {"a file replaced on its store", callgate::Call::Fsync, ESTALE, ERROR_GEN_FAILURE},
        {"an errno the program has no words for", callgate::Call::Fsync, ENOLINK, ERROR_GEN_FAILURE},
        {"the device fails its writes", callgate::Call::FlushRange, EIO, ERROR_WRITE_FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
        const int target = FileCreate(scratch.Base() + "/piece");
        ASSERT_GE(source, 0);
        ASSERT_GE(target, 0);
        callgate::FailNext(c.call, "/piece", c.err);
        const Ended ended = CopyOnce(source, target, kMiB);
        callgate::Open();
        FileClose(target);
        FileClose(source);
        EXPECT_EQ(ended.outcome, coWriteFailed);
        EXPECT_EQ(ended.error, c.error);
        EXPECT_EQ(ended.err, c.err);
    }
}

// A fading floppy, mounted, a scratch directory beside it, and a MiB to copy.
class FileCopyFadingDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Volumes::CanMount()) GTEST_SKIP() << "mounting needs root and mkfs.ext2";
        ASSERT_TRUE(disk.Mounted());
    }
    Volumes volumes;
    ScratchDisk scratch;
    FadingFloppy disk{volumes};
    const std::string bytes = Pattern(kMiB);
};

// A source on a disk whose end went bad: the bytes before the bad part are on the
// target, then the copy reports a read failure.
TEST_F(FileCopyFadingDisk, SourceOnAFadedDisk) {
    WriteFile(disk.Path("source"), bytes);
    ASSERT_TRUE(disk.Fade());
    const int source = FileOpen(disk.Path("source"), fmOpenRead);
    ASSERT_GE(source, 0);
    // From the device, not from the page cache.
    ASSERT_EQ(::posix_fadvise(source, 0, 0, POSIX_FADV_DONTNEED), 0);
    const std::string targetPath = scratch.Base() + "/piece";
    const int target = FileCreate(targetPath);
    ASSERT_GE(target, 0);
    const Ended ended = CopyOnce(source, target, kMiB);
    FileClose(target);
    FileClose(source);
    EXPECT_EQ(ended.outcome, coReadFailed);
    EXPECT_EQ(ended.error, ERROR_READ_FAULT);
    EXPECT_LT(ended.written, kMiB);
    const std::string onTarget = Slurp(targetPath);
    EXPECT_EQ(onTarget.size(), ended.written);
    EXPECT_TRUE(onTarget == bytes.substr(0, onTarget.size()));
}

// A source whose read answers EIO part way: /proc/self/mem over a mapping of a 64 KiB
// file that runs on past its end (the kernel cannot fetch those pages). What was read
// before is on the target; then the copy reports a read failure.
TEST(FileCopyErrors, ReadFailureAfterPartOfTheSource) {
    ScratchDisk scratch;
    const std::string bytes = Pattern(64 * kKiB);
    const std::string backing = scratch.Base() + "/mapped";
    WriteFile(backing, bytes);
    const int fd = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 256 * kKiB, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    const int source = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ASSERT_EQ(::lseek(source, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(map)), SEEK_SET),
              static_cast<off_t>(reinterpret_cast<std::uintptr_t>(map)));
    const std::string targetPath = scratch.Base() + "/piece";
    const int target = FileCreate(targetPath);
    ASSERT_GE(target, 0);
    const Ended ended = CopyOnce(source, target, 256 * kKiB);
    FileClose(target);
    ::close(source);
    ::munmap(map, 256 * kKiB);
    EXPECT_EQ(ended.outcome, coReadFailed);
    EXPECT_EQ(ended.error, ERROR_READ_FAULT);
    EXPECT_EQ(ended.err, EIO);
    EXPECT_EQ(ended.written, 64 * kKiB);
    EXPECT_TRUE(Slurp(targetPath) == bytes);
}

// ---------------------------------------------------------------- pauses, progress

// Short writes in the middle of a copy: a pipe drained slowly while a timer keeps
// interrupting the writer, so that write and sendfile return part counts. Nothing is lost
// or written twice.
TEST(FileCopyPauses, InterruptedWritesLoseNothing) {
    const std::string bytes = Pattern(2 * kMiB + 3);
    ScratchDisk scratch;
    WriteFile(scratch.Base() + "/source", bytes);
    const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
    ASSERT_GE(source, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    struct sigaction action {};
    action.sa_handler = [](int) {};
    // No SA_RESTART: a blocked write returns what it wrote so far.
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
    std::string received;
    std::thread reader([&] {
        char chunk[3000];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
            if (received.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Aimed at this thread, the one copying.
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = ::gettid();
    timer_t timer {};
    ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const itimerspec every{{0, 300000}, {0, 300000}};
    ::timer_settime(timer, 0, &every, nullptr);

    TFileCopier copier;
    std::vector<std::uint64_t> reported;
    const TCopyResult r = copier.Copy(source, fds[1], bytes.size(), [] {},
                                      [&](std::uint64_t written) { reported.push_back(written); });

    ::timer_delete(timer);
    ::sigaction(SIGALRM, &old, nullptr);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    FileClose(source);

    EXPECT_EQ(r.Outcome, coDone);
    EXPECT_EQ(r.Written, bytes.size());
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes) << "bytes lost or repeated";
    for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_LT(reported[i - 1], reported[i]);
    if (!reported.empty()) {
        EXPECT_LT(reported.back(), bytes.size());
    }
}

// A stop at the pause point before a chunk leaves the target with whole chunks, the
// source just after them, and the next copy goes on from there.
TEST(FileCopyPauses, StopBetweenChunksThenGoOn) {
    ScratchDisk scratch;
    const std::string bytes = Pattern(3 * kMiB);
    WriteFile(scratch.Base() + "/source", bytes);
    const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
    const int first = FileCreate(scratch.Base() + "/first");
    ASSERT_GE(source, 0);
    ASSERT_GE(first, 0);
    struct Stopped {};
    TFileCopier copier;
    int pauses = 0;
    std::uint64_t lastReport = 0;
    EXPECT_THROW(copier.Copy(source, first, bytes.size(),
                             [&] {
                                 if (++pauses == 4) throw Stopped{};
                             },
                             [&](std::uint64_t written) { lastReport = written; }),
                 Stopped);
    FileClose(first);
    const std::string stopped = Slurp(scratch.Base() + "/first");
    EXPECT_GT(stopped.size(), 0u);
    EXPECT_EQ(stopped.size(), lastReport) << "the chunks before the stop, as last reported";
    EXPECT_TRUE(stopped == bytes.substr(0, stopped.size()));
    EXPECT_EQ(FileSeek(source, 0, 1), static_cast<std::int64_t>(stopped.size()));

    const int second = FileCreate(scratch.Base() + "/second");
    ASSERT_GE(second, 0);
    const TCopyResult rest = copier.Copy(source, second, bytes.size() - stopped.size(), [] {});
    FileClose(second);
    FileClose(source);
    EXPECT_EQ(rest.Outcome, coDone);
    EXPECT_TRUE(stopped + Slurp(scratch.Base() + "/second") == bytes);
}

// ---------------------------------------------------------------- read back

// A copy read back: the target as the copy left it, then changed through another
// descriptor, against the source's range.
struct CompareCase {
    const char* name;
    enum Change { Nothing, FlipByte, Truncate } change;
    std::uint64_t at;   // the byte flipped, or the length left
    TCompareOutcome outcome;
    std::uint64_t same;   // bytes that matched before the first difference
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kFrom = kMiB + 5;
constexpr std::uint64_t kCompared = 5 * kMiB / 2 + 3;

class Compares : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compares, StopAtTheFirstDifference) {
    const CompareCase& c = GetParam();
    ScratchDisk scratch;
    const std::string bytes = Pattern(4 * kMiB + 77);
    WriteFile(scratch.Base() + "/source", bytes);
    const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
    const int target = FileCreate(scratch.Base() + "/piece");
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(FileSeek(source, static_cast<std::int64_t>(kFrom), 0), static_cast<std::int64_t>(kFrom));
    TFileCopier copier;
    ASSERT_EQ(copier.Copy(source, target, kCompared, [] {}).Outcome, coDone);

    const int other = ::open((scratch.Base() + "/piece").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    if (c.change == CompareCase::FlipByte) {
        const char flipped = static_cast<char>(~bytes[kFrom + c.at]);
        ASSERT_EQ(::pwrite(other, &flipped, 1, static_cast<off_t>(c.at)), 1);
    } else if (c.change == CompareCase::Truncate) {
        ASSERT_EQ(::ftruncate(other, static_cast<off_t>(c.at)), 0);
    }
    ASSERT_EQ(::fsync(other), 0);
    ::close(other);

    const std::int64_t sourceAt = FileSeek(source, 0, 1);
    // Read back as the worker reads a disk: direct where the file system allows it, and
    // through the piece's own handle, whose pages are dropped.
    const int fromMedium = FileOpenFromMedium(scratch.Base() + "/piece");
    ASSERT_GE(fromMedium, 0);
    for (const int handle : {fromMedium, target}) {
        std::uint64_t lastReport = 0;
        int pauses = 0;
        std::string seen;
        const TCompareResult r = copier.Compare(
            source, static_cast<std::int64_t>(kFrom), handle, 0, kCompared, [&] { ++pauses; },
            [&](std::uint64_t checked) {
                EXPECT_GE(checked, lastReport);
                lastReport = checked;
            },
            [&](const char* bytesSeen, std::size_t count) { seen.append(bytesSeen, count); });
        EXPECT_EQ(r.Outcome, c.outcome);
        EXPECT_EQ(r.Same, c.same);
        EXPECT_EQ(r.Error, 0u);
        EXPECT_GT(pauses, 0) << "no pause point: Stoppe could not act during the check";
        EXPECT_LE(lastReport, r.Same);
        // What a hash of the piece is fed: the matching bytes, once each, in order.
        EXPECT_TRUE(seen == bytes.substr(kFrom, r.Same)) << "matched bytes handed on: " << seen.size();
        EXPECT_EQ(FileSeek(source, 0, 1), sourceAt) << "the check moved the source";

        // The same through the hashes' threads: the same end, and each stream hashed the
        // bytes that matched, no more.
        TSha256Stage hashes(2);
        const TCompareResult staged =
            copier.Compare(source, static_cast<std::int64_t>(kFrom), handle, 0, kCompared, [] {}, {}, hashes);
        EXPECT_EQ(staged.Outcome, c.outcome);
        EXPECT_EQ(staged.Same, c.same);
        const AnsiString expected = OnePass(bytes.substr(kFrom, c.same));
        EXPECT_EQ(hashes.Get(0).HexDigest(), expected);
        EXPECT_EQ(hashes.Get(1).HexDigest(), expected);
        EXPECT_EQ(FileSeek(source, 0, 1), sourceAt) << "the check moved the source";
    }
    FileClose(fromMedium);
    FileClose(target);
    FileClose(source);
}

const CompareCase kCompareCases[] = {
    {"same bytes", CompareCase::Nothing, 0, cmSame, kCompared},
    {"first byte changed", CompareCase::FlipByte, 0, cmDiffers, 0},
    {"a byte changed past the first chunks", CompareCase::FlipByte, 700001, cmDiffers, 700001},
    {"a byte changed past the first direct stretch", CompareCase::FlipByte, 2 * kMiB + 9, cmDiffers,
     2 * kMiB + 9},
    {"last byte changed", CompareCase::FlipByte, kCompared - 1, cmDiffers, kCompared - 1},
    {"target shorter than asked", CompareCase::Truncate, kCompared - 4097, cmDiffers, kCompared - 4097},
    {"empty target", CompareCase::Truncate, 0, cmDiffers, 0},
};

INSTANTIATE_TEST_SUITE_P(FileCopy, Compares, ::testing::ValuesIn(kCompareCases));

// "Stoppe" during a check leaves with the medium's reads still in flight into the copier's
// buffer: they are over before the stop goes on, and the next check with the same copier
// reads its own bytes.
TEST(FileCopyReadBack, StopWhileReadingAheadThenCheckAgain) {
    ScratchDisk scratch;
    const std::string bytes = Pattern(6 * kMiB + 4097);
    WriteFile(scratch.Base() + "/source", bytes);
    WriteFile(scratch.Base() + "/piece", bytes);
    const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
    const int piece = FileOpenFromMedium(scratch.Base() + "/piece");
    ASSERT_GE(source, 0);
    ASSERT_GE(piece, 0);
    struct Stopped {};
    TFileCopier copier;
    for (const int stopAt : {1, 2, 3}) {
        SCOPED_TRACE(stopAt);
        int pauses = 0;
        EXPECT_THROW(copier.Compare(source, 0, piece, 0, bytes.size(),
                                    [&] {
                                        if (++pauses == stopAt) throw Stopped{};
                                    }),
                     Stopped);
        std::string seen;
        const TCompareResult r = copier.Compare(source, 0, piece, 0, bytes.size(), [] {}, {},
                                                [&](const char* b, std::size_t n) { seen.append(b, n); });
        EXPECT_EQ(r.Outcome, cmSame);
        EXPECT_EQ(r.Same, bytes.size());
        EXPECT_TRUE(seen == bytes);
    }
    FileClose(piece);
    FileClose(source);
}

// The check reads the medium, not the pages the copy left in memory: a disk whose end
// goes bad once the piece is flushed fails the check with the device's read error.
TEST_F(FileCopyFadingDisk, ReadBackReachesTheDevice) {
    WriteFile(scratch.Base() + "/source", bytes);
    const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
    const int target = FileCreate(disk.Path("piece"));
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    TFileCopier copier;
    ASSERT_EQ(copier.Copy(source, target, kMiB, [] {}).Outcome, coDone);
    // Still in memory, all of it: read back from there, it would match.
    ASSERT_TRUE(disk.Fade());
    const TCompareResult r = copier.Compare(source, 0, target, 0, kMiB, [] {});
    FileClose(target);
    FileClose(source);
    EXPECT_EQ(r.Outcome, cmTargetUnreadable);
    EXPECT_EQ(r.Error, ERROR_READ_FAULT);
    EXPECT_EQ(r.Errno, EIO);
    EXPECT_LT(r.Same, kMiB);
}

// The count file's check: exactly these bytes, no fewer, no more.
TEST(FileCopyReadBack, SmallFileReadsBackOnlyAsExactlyItsBytes) {
    ScratchDisk scratch;
    const std::string count("\x03\x00\x00\x00", 4);
    struct {
        const char* name;
        std::string onDisk;
        bool readsBack;
    } const cases[] = {
        {"the same bytes", count, true},
        {"other bytes", std::string("\x02\x00\x00\x00", 4), false},
        {"one byte more", count + '\0', false},
        {"one byte fewer", count.substr(0, 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.Base() + "/rapport.mcl";
        WriteFile(path, c.onDisk);
        const int handle = FileOpen(path, fmOpenRead);
        ASSERT_GE(handle, 0);
        DWORD error = 12345;
        EXPECT_EQ(FileReadsBack(handle, count.data(), count.size(), error), c.readsBack);
        EXPECT_EQ(error, 0u);
        FileClose(handle);
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- hashed beside the copy

// Copies and read-backs whose bytes go to the hashes' threads, of sizes around the first
// chunks, the direct reads' blocks and stretches, a slot and all the slots: each stream's
// digest is that of one pass over the same bytes, and the target holds them.
TEST(FileCopyHashes, DigestsAreOnePassAroundChunkAndSlotBoundaries) {
    constexpr std::uint64_t kSlot = TSha256Stage::kSlotSize;
    const std::uint64_t sizes[] = {0,          1,           4095,         4096,         4097,
                                   32 * kKiB + 1, 512 * kKiB, 512 * kKiB + 4097, kSlot - 1, kSlot,
                                   kSlot + 1, 4 * kSlot + 5};
    ScratchDisk scratch;
    const std::string all = Pattern(4 * kSlot + 5);
    WriteFile(scratch.Base() + "/source", all);
    const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
    ASSERT_GE(source, 0);
    for (const int slots : {1, 4}) {
        for (const std::uint64_t size : sizes) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << slots << " slots");
            const std::string bytes = all.substr(0, size);
            const AnsiString expected = OnePass(bytes);
            ASSERT_EQ(FileSeek(source, 0, 0), 0);
            const std::string path = scratch.Base() + "/piece";
            const int target = FileCreate(path);
            ASSERT_GE(target, 0);
            // A copier of its own: its chunks start small and grow, as a join's do.
            TFileCopier copier;
            TSha256Stage hashes(2, slots);
            const TCopyResult copy = copier.Copy(source, target, size, [] {}, {}, hashes);
            FileClose(target);
            EXPECT_EQ(copy.Outcome, coDone);
            EXPECT_EQ(copy.Written, size);
            EXPECT_TRUE(Slurp(path) == bytes);
            EXPECT_EQ(hashes.Get(0).HexDigest(), expected);
            EXPECT_EQ(hashes.Get(1).HexDigest(), expected);

            // Read back, direct where the file system allows it, through the same copier (its
            // chunk now that of the copy) and a stage whose runs start afresh.
            hashes.Set(0, TSha256());
            hashes.Set(1, TSha256());
            const int fromMedium = FileOpenFromMedium(path);
            ASSERT_GE(fromMedium, 0);
            const TCompareResult check = copier.Compare(source, 0, fromMedium, 0, size, [] {}, {}, hashes);
            FileClose(fromMedium);
            EXPECT_EQ(check.Outcome, cmSame);
            EXPECT_EQ(check.Same, size);
            EXPECT_EQ(hashes.Get(0).HexDigest(), expected);
            EXPECT_EQ(hashes.Get(1).HexDigest(), expected);
            std::remove(path.c_str());
        }
    }
    FileClose(source);
}

// "Stoppe" in the middle of a piece: what reached the target before the stop is what the
// streams hashed, and after a copy or a check that threw, the stage is whole for the next.
TEST(FileCopyHashes, StopMidPieceLeavesTheHashOfWhatWasWritten) {
    ScratchDisk scratch;
    const std::string bytes = Pattern(9 * kMiB + 11);
    WriteFile(scratch.Base() + "/source", bytes);
    const int source = FileOpen(scratch.Base() + "/source", fmOpenRead);
    ASSERT_GE(source, 0);
    const std::string path = scratch.Base() + "/piece";
    struct Stopped {};
    for (const int stopAt : {2, 5, 9}) {
        SCOPED_TRACE(stopAt);
        ASSERT_EQ(FileSeek(source, 0, 0), 0);
        const int target = FileCreate(path);
        ASSERT_GE(target, 0);
        TFileCopier copier;
        TSha256Stage hashes(2, 2);
        int pauses = 0;
        EXPECT_THROW(copier.Copy(source, target, bytes.size(),
                                 [&] {
                                     if (++pauses == stopAt) throw Stopped{};
                                 },
                                 {}, hashes),
                     Stopped);
        const std::string written = Slurp(path);
        ASSERT_LT(written.size(), bytes.size());
        EXPECT_EQ(hashes.Get(0).HexDigest(), OnePass(written));
        EXPECT_EQ(hashes.Get(1).HexDigest(), OnePass(written));

        // The copy goes on from the source's position, into the same runs.
        const TCopyResult rest =
            copier.Copy(source, target, bytes.size() - written.size(), [] {}, {}, hashes);
        EXPECT_EQ(rest.Outcome, coDone);
        EXPECT_EQ(hashes.Get(1).HexDigest(), OnePass(bytes));

        // A check stopped part way, then a whole one from fresh runs.
        const int fromMedium = FileOpenFromMedium(path);
        ASSERT_GE(fromMedium, 0);
        pauses = 0;
        hashes.Set(0, TSha256());
        // Its stretches are a slot long now: three for these bytes.
        const int checkStopAt = stopAt % 3 + 1;
        EXPECT_THROW(copier.Compare(source, 0, fromMedium, 0, bytes.size(),
                                    [&] {
                                        if (++pauses == checkStopAt) throw Stopped{};
                                    },
                                    {}, hashes),
                     Stopped);
        hashes.Set(0, TSha256());
        const TCompareResult check = copier.Compare(source, 0, fromMedium, 0, bytes.size(), [] {}, {}, hashes);
        EXPECT_EQ(check.Outcome, cmSame);
        EXPECT_EQ(hashes.Get(0).HexDigest(), OnePass(bytes));
        FileClose(fromMedium);
        FileClose(target);
    }
    FileClose(source);
}

// The join's use: a run per piece beside the whole file's, the whole's state marked at each
// piece's start without waiting for it; a wrong piece is rolled back to that mark and the
// right one copied in its place. The whole file's digest is then that of the right bytes.
TEST(FileCopyHashes, WrongPieceRolledBackToTheWholeFilesMark) {
    ScratchDisk scratch;
    const std::string right = Pattern(13 * kMiB + 3);
    const std::uint64_t pieceSize = 5 * kMiB + 1;
    std::string wrong = right.substr(pieceSize, pieceSize);
    wrong[pieceSize / 2] = static_cast<char>(~wrong[pieceSize / 2]);
    WriteFile(scratch.Base() + "/right", right);
    WriteFile(scratch.Base() + "/wrong", wrong);
    const int rightSource = FileOpen(scratch.Base() + "/right", fmOpenRead);
    const int wrongSource = FileOpen(scratch.Base() + "/wrong", fmOpenRead);
    const int target = FileCreate(scratch.Base() + "/joined");
    ASSERT_GE(rightSource, 0);
    ASSERT_GE(wrongSource, 0);
    ASSERT_GE(target, 0);
    enum { kPiece, kWhole };
    TFileCopier copier;
    TSha256Stage hashes(2);
    auto copyPiece = [&](int source, std::uint64_t size, std::future<TSha256>& before) {
        before = hashes.Mark(kWhole);
        hashes.Set(kPiece, TSha256());
        EXPECT_EQ(copier.Copy(source, target, size, [] {}, {}, hashes).Outcome, coDone);
        return hashes.Get(kPiece).HexDigest();
    };
    std::future<TSha256> before;
    EXPECT_EQ(copyPiece(rightSource, pieceSize, before), OnePass(right.substr(0, pieceSize)));
    EXPECT_EQ(copyPiece(wrongSource, pieceSize, before), OnePass(wrong));
    // Judged wrong: the file and the whole file's run go back to the piece's start.
    const TSha256 wholeBefore = before.get();
    EXPECT_EQ(wholeBefore.HexDigest(), OnePass(right.substr(0, pieceSize)));
    ASSERT_TRUE(FileTruncate(target, static_cast<std::int64_t>(pieceSize)));
    FileSeek(target, static_cast<std::int64_t>(pieceSize), 0);
    hashes.Set(kWhole, wholeBefore);
    ASSERT_EQ(FileSeek(rightSource, static_cast<std::int64_t>(pieceSize), 0), static_cast<std::int64_t>(pieceSize));
    EXPECT_EQ(copyPiece(rightSource, pieceSize, before), OnePass(right.substr(pieceSize, pieceSize)));
    EXPECT_EQ(copyPiece(rightSource, right.size() - 2 * pieceSize, before), OnePass(right.substr(2 * pieceSize)));
    EXPECT_EQ(hashes.Get(kWhole).HexDigest(), OnePass(right));
    FileClose(target);
    EXPECT_TRUE(Slurp(scratch.Base() + "/joined") == right);
    FileClose(wrongSource);
    FileClose(rightSource);
}

}  // namespace
