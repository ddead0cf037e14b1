/*
 * Makes a removable drive out of a loop device: image files are its disks, and binding or
 * unbinding one inserts or ejects it. The constructor creates a scratch directory and a loop
 * device of its own, the Add methods fill a list of images, and Insert and Eject take them by
 * index. At most one disk is in at a time, tracked by inserted_. Problems are mostly reported as
 * test failures, with a plain return value for the caller. The destructor unmounts, ejects and
 * then removes the device, an order the kernel requires.
 */
#include "LoopDrive.h"

#include "Processes.h"

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace storage;

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The kernel lets go of a device a moment after its last user: waits for that, or fails.
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// True only when the program started, exited by itself and returned 0. Its standard output and
// error share one pipe, so output holds both in the order written.
bool LoopDrive::Run(const std::vector<std::string>& args, std::string* output) {
    const CommandLine command(args);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, command.Program(), &actions, nullptr, command.Argv(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The pipe is drained before the wait: a program that filled it would block on writing and
    // never exit. The read ends once no process holds the write end, so the parent's copy is
    // closed first.
    std::string text;
    if (rc == 0) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) break;
        }
    }
    ::close(fds[0]);
    if (output) *output = text;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << command.Program() << ": " << std::strerror(rc);
        return false;
    }
    const int status = WaitForExit(pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool LoopDrive::Available() {
    return ::geteuid() == 0 && ::access("/dev/loop-control", R_OK | W_OK) == 0 &&
           ::access(Executable("mkfs.ext2").c_str(), X_OK) == 0;
}

// On failure index_ stays negative, which tells the destructor that there is no device to remove.
LoopDrive::LoopDrive() {
    std::string pattern = (fs::temp_directory_path() / "morcelor-loop-XXXXXX").string();
    // Replaces the X's in place, so pattern then holds the real directory name.
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    base_ = pattern;
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        ADD_FAILURE() << "/dev/loop-control: " << std::strerror(errno);
        return;
    }
    // Far above the numbers handed out as "free": nobody else gets this one.
    for (int i = 100; i < 1000; ++i) {
        if (::ioctl(control, LOOP_CTL_ADD, i) >= 0) {
            index_ = i;
            break;
        }
        // EEXIST means the number is taken, so the next one is tried; other errors would only
        // repeat.
        if (errno != EEXIST) {
            ADD_FAILURE() << "LOOP_CTL_ADD: " << std::strerror(errno);
            break;
        }
    }
    ::close(control);
    if (index_ < 0) return;
    device_ = "/dev/loop" + std::to_string(index_);
    // The device node can show up a little after the kernel has added the device.
    if (!Eventually([this] { return ::access(device_.c_str(), F_OK) == 0; }))
        ADD_FAILURE() << device_ << " never appeared";
}

LoopDrive::~LoopDrive() {
    if (index_ >= 0) {
        UnmountAll();
        if (inserted_ >= 0) Eject();
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const bool removed = control >= 0 && Eventually([&] {
            // Removal fails with EBUSY while anyone has the device open; only that is worth
            // another try.
            return ::ioctl(control, LOOP_CTL_REMOVE, index_) >= 0 || errno != EBUSY;
        });
        if (control >= 0) ::close(control);
        if (!removed) ADD_FAILURE() << "cannot remove " << device_;
    }
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
}

int LoopDrive::AddMedium(const std::string& path) {
    // The index handed out is the position in this list, which the Add methods only append to.
    images_.push_back(path);
    return static_cast<int>(images_.size()) - 1;
}

// An index that was never handed out throws, a negative one too, since the cast makes it huge.
std::string LoopDrive::Image(int i) const { return images_.at(static_cast<std::size_t>(i)); }

int LoopDrive::AddExt2(const std::string& label) {
    const std::string image = base_ + "/disk" + std::to_string(images_.size()) + ".img";
    images_.push_back(image);
    EXPECT_TRUE(Run({"truncate", "-s", "1440K", image}));
    // No blocks are reserved for root (-m 0), so the free space is all usable. The block size is
    // fixed at 1 KiB instead of being left to mkfs.
    EXPECT_TRUE(Run({"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", "-L", label, image}));
    return static_cast<int>(images_.size()) - 1;
}

int LoopDrive::AddBlank(std::uint64_t bytes, const std::string& mark) {
    const std::string image = base_ + "/disk" + std::to_string(images_.size()) + ".img";
    images_.push_back(image);
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    // Puts the mark in the last bytes: with 1474560 bytes and a mark of 4, writing starts at
    // 1474556 and ends exactly at the size. What lies before is a hole that reads as zeros. The
    // mark must not be longer than the disk, as the subtraction is unsigned.
    out.seekp(static_cast<std::streamoff>(bytes - mark.size()));
    out.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    // Writing nothing would leave the file empty, so a single NUL at the last byte sets its size;
    // bytes must then be at least 1.
    if (mark.empty()) {
        out.seekp(static_cast<std::streamoff>(bytes - 1));
        out.put('\0');
    }
    EXPECT_TRUE(out.good()) << image;
    return static_cast<int>(images_.size()) - 1;
}

bool LoopDrive::Insert(int i) {
    if (inserted_ >= 0) {
        ADD_FAILURE() << "disk " << inserted_ << " is still in the drive";
        return false;
    }
    const int device = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    const int image = ::open(Image(i).c_str(), O_RDWR | O_CLOEXEC);
    const bool ok = device >= 0 && image >= 0 && ::ioctl(device, LOOP_SET_FD, image) == 0;
    if (!ok) ADD_FAILURE() << "cannot insert disk " << i << " in " << device_ << ": " << std::strerror(errno);
    // The loop device holds its own reference to the image, so both descriptors can go.
    if (image >= 0) ::close(image);
    if (device >= 0) ::close(device);
    if (ok) inserted_ = i;
    return ok;
}

bool LoopDrive::Eject() {
    // An empty drive counts as ejected, so this can be called twice.
    if (inserted_ < 0) return true;
    if (!UnmountAll()) return false;
    const int device = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    const bool cleared = device >= 0 && ::ioctl(device, LOOP_CLR_FD, 0) == 0;
    if (!cleared) ADD_FAILURE() << "cannot take the disk out of " << device_ << ": " << std::strerror(errno);
    if (device >= 0) ::close(device);
    // The device empties when its last user lets go.
    const std::string size = "/sys/class/block/loop" + std::to_string(index_) + "/size";
    // With other users left, the kernel puts off the unbinding; the size in sysfs drops to 0 when
    // it is done.
    const bool empty = Eventually([&] { return ReadText(size) == "0\n"; });
    if (!empty) ADD_FAILURE() << device_ << " stayed bound";
    inserted_ = -1;
    return cleared && empty;
}

std::string LoopDrive::MountAt(const std::string& name, const char* type) {
    const std::string dir = base_ + "/media/" + name;
    fs::create_directories(dir);
    if (::mount(device_.c_str(), dir.c_str(), type, 0, nullptr) != 0) {
        ADD_FAILURE() << "cannot mount " << device_ << " on " << dir << ": " << std::strerror(errno);
        return "";
    }
    return dir;
}

std::vector<std::string> LoopDrive::MountPoints() const {
    // Loop devices have major number 7, so loop 100 is "7:100". Comparing numbers also finds
    // mounts whose source is written differently.
    const std::string numbers = "7:" + std::to_string(index_);
    std::vector<std::string> points;
    for (const auto& m : ParseMountInfo(ReadText("/proc/self/mountinfo")))
        if (m.source == device_ || m.devNumbers == numbers) points.push_back(m.mountPoint);
    return points;
}

bool LoopDrive::UnmountAll() {
    bool ok = true;
    const auto points = MountPoints();
    // Last mounted first, as a later mount may cover or sit inside an earlier one.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        if (::umount2(it->c_str(), 0) != 0) {
            // A busy mount is reported and then detached lazily, so the cleanup can go on, but the
            // result stays false.
            ADD_FAILURE() << "busy: " << *it << " (" << std::strerror(errno) << ")";
            ::umount2(it->c_str(), MNT_DETACH);
            ok = false;
        }
    }
    return ok;
}

std::vector<std::string> LoopDrive::FilesOn(int i) const {
    std::vector<std::string> names;
    const std::string dir = base_ + "/inspect";
    fs::create_directories(dir);
    // The loop option binds the image to another loop device, so the disk need not be in the
    // drive; it is mounted read-only.
    if (!Run({"mount", "-o", "loop,ro", Image(i), dir})) {
        ADD_FAILURE() << "cannot look into disk " << i;
        return names;
    }
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "lost+found") names.push_back(entry.path().filename().string());
    ::umount2(dir.c_str(), 0);
    // Directory order is unspecified; sorting lets tests compare against a fixed list of top-level
    // names.
    std::sort(names.begin(), names.end());
    return names;
}

std::string LoopDrive::ReadOn(int i, const std::string& name) const {
    const std::string dir = base_ + "/inspect";
    fs::create_directories(dir);
    if (!Run({"mount", "-o", "loop,ro", Image(i), dir})) {
        ADD_FAILURE() << "cannot look into disk " << i;
        return "";
    }
    // The file is closed again when ReadText returns, so it does not keep the mount busy. A
    // missing file reads as an empty one.
    std::string bytes = ReadText(dir + "/" + name);
    ::umount2(dir.c_str(), 0);
    return bytes;
}
