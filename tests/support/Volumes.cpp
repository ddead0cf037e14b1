/*
 * Gives tests real file systems, swapped in one drive directory by bind mounts. The Add calls make
 * a store directory and an entry in `disks_`, whose index is the number the other calls take;
 * successful permanent mounts are logged in `mounts_`. Insert goes through Eject, so one disk at
 * most is in the drive, and `inserted_` follows it. The destructor takes things down in dependency
 * order: thaw, empty the drive, unmount the stores, delete the files.
 */
#include "Volumes.h"

#include "Processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The mounts of the tests live in a mount namespace of this process alone: they never
// show elsewhere, and vanish with the process however it ends (a crash included).
bool PrivateMounts() {
    // Tried once per process and the result kept, so later calls do not make further namespaces.
    static const bool ok = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
        // A new namespace can inherit shared propagation, which would carry the mounts back to the
        // rest of the system; making the whole tree private stops that.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return ok;
}

bool MountTmpfs(const std::string& dir, const std::string& size) {
    const std::string options = "size=" + size;
    if (::mount("morcelor-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) return true;
    ADD_FAILURE() << "tmpfs on " << dir << ": " << std::strerror(errno);
    return false;
}

// Unmounts `dir` at the end; a busy mount is then detached lazily, as a last resort.
bool Unmount(const std::string& dir) {
    if (::umount2(dir.c_str(), 0) == 0) return true;
    const int err = errno;
    ::umount2(dir.c_str(), MNT_DETACH);
    // Puts back the reason the first unmount failed, which the lazy one may have overwritten. The
    // result stays false even if the detach worked, so the caller still reports the busy mount.
    errno = err;
    return false;
}

}  // namespace

bool Volumes::Run(const std::vector<std::string>& args) {
    const CommandLine command(args);
    pid_t pid = 0;
    // posix_spawn returns its error code, hence `rc` rather than errno in the message. The child
    // inherits the mount namespace, so what `mount` does there shows up here.
    if (int rc = ::posix_spawn(&pid, command.Program(), nullptr, nullptr, command.Argv(), environ); rc != 0) {
        ADD_FAILURE() << "cannot start " << command.Program() << ": " << std::strerror(rc);
        return false;
    }
    const int status = WaitForExit(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string line;
    for (const auto& a : args) line += a + " ";
    ADD_FAILURE() << line << "failed (status " << status << ")";
    return false;
}

bool Volumes::CanMount() {
    if (!PrivateMounts()) return false;
    std::string probe = (fs::temp_directory_path() / "morcelor-probe-XXXXXX").string();
    if (!::mkdtemp(probe.data())) return false;
    // Being root is not enough, since a container may still refuse mounts; a small tmpfs is
    // mounted to find out.
    const bool ok = ::mount("morcelor-test", probe.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (ok) ::umount2(probe.c_str(), 0);
    ::rmdir(probe.c_str());
    return ok && ::access(Executable("mkfs.ext2").c_str(), X_OK) == 0;
}

Volumes::Volumes() {
    PrivateMounts();
    std::string pattern = (fs::temp_directory_path() / "morcelor-split-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    // Set only once the directory exists: an empty `base_` tells the destructor there is nothing
    // to undo.
    base_ = pattern;
    // Others may pass through (a test may drop its privileges), but not list.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(DriveDir());
}

Volumes::~Volumes() {
    if (base_.empty()) return;
    ThawAll();
    // The drive comes before the stores, because its bind mount keeps a floppy's file system, and
    // so its image, in use.
    if (inserted_ >= 0 && !Unmount(DriveDir())) ADD_FAILURE() << "the last disk was still busy at the end";
    // Backwards, since a later mount may rest on an earlier one: a failing floppy's store uses an
    // image inside the backing tmpfs logged just before it.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        if (!Unmount(*it)) ADD_FAILURE() << "busy at the end: " << *it;
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

std::string Volumes::StoreDir(int i) const { return base_ + "/disk" + std::to_string(i); }

int Volumes::AddImage(const std::string& image) {
    const int i = static_cast<int>(disks_.size());
    const std::string store = StoreDir(i);
    fs::create_directory(store);
    disks_.push_back({store, "", false, image});
    // The image is sparse: 1440 blocks of 1024 bytes in length, but taking space only as blocks
    // are written. That lets it start out on a backing tmpfs smaller than itself. The chain stops
    // at the first failure, and only a store that was really mounted is logged.
    if (Run({"truncate", "-s", "1440K", image}) && Run({"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", image}) &&
        Run({"mount", "-o", "loop", image, store}))
        mounts_.push_back(store);
    return i;
}

int Volumes::AddFloppy() {
    return AddImage(base_ + "/disk" + std::to_string(disks_.size()) + ".img");
}

int Volumes::AddFailingFloppy(const std::string& backingSize) {
    const std::string backing = base_ + "/backing" + std::to_string(disks_.size());
    fs::create_directory(backing);
    if (MountTmpfs(backing, backingSize)) mounts_.push_back(backing);
    const int i = AddImage(backing + "/disk.img");
    disks_[i].backing = backing;
    return i;
}

int Volumes::AddRamDisk(const std::string& size) {
    const int i = static_cast<int>(disks_.size());
    const std::string store = StoreDir(i);
    fs::create_directory(store);
    disks_.push_back({store, "", false, ""});
    if (MountTmpfs(store, size)) mounts_.push_back(store);
    return i;
}

bool Volumes::Eject() {
    if (inserted_ < 0) return true;
    // A plain unmount, without the lazy fallback of Unmount: a busy disk has to stay in the drive
    // and be reported.
    if (::umount2(DriveDir().c_str(), 0) != 0) {
        const int err = errno;
        ADD_FAILURE() << "disk " << inserted_ << " cannot be taken out: " << std::strerror(err)
                      << (err == EBUSY ? " (a file on it is still open)" : "");
        return false;
    }
    inserted_ = -1;
    return true;
}

bool Volumes::Insert(int i, bool readOnly) {
    if (!Eject()) return false;
    const std::string drive = DriveDir();
    if (::mount(StoreDir(i).c_str(), drive.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot insert disk " << i << ": " << std::strerror(errno);
        return false;
    }
    // Recorded before the read-only step, so that a disk whose remount fails is still taken out
    // later. The protection covers the drive's mount alone; the store directory stays writable.
    inserted_ = i;
    // A bind mount takes its own flags only on a remount.
    if (readOnly && ::mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << "cannot protect disk " << i << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

std::string Volumes::PathOn(int i, const std::string& name) const { return StoreDir(i) + "/" + name; }

bool Volumes::ChangeUnderTheCache(int i, const std::string& name, long long at, char byte) {
    const std::string image = disks_.at(i).image;
    if (image.empty()) {
        ADD_FAILURE() << "disk " << i << " has no image";
        return false;
    }
    const int fd = ::open(PathOn(i, name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << name << ": " << std::strerror(errno);
        return false;
    }
    // Written back, so that the file's cached pages are clean and stay as they are.
    bool ok = ::fdatasync(fd) == 0;
    // The extent that holds the byte: where the file system put it on the medium.
    alignas(fiemap) char request[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(request);
    map->fm_start = static_cast<std::uint64_t>(at);
    map->fm_length = 1;
    // One extent is enough for a range of one byte, and `request` has room for just one after the
    // header.
    map->fm_extent_count = 1;
    ok = ok && ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
    ::close(fd);
    const fiemap_extent& e = map->fm_extents[0];
    // With these flags `fe_physical` cannot serve as the byte's plain position. An extent that
    // starts after `at` does not hold the byte.
    if (!ok || (e.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE)) != 0 ||
        e.fe_logical > static_cast<std::uint64_t>(at)) {
        ADD_FAILURE() << "no place on the medium for byte " << at << " of " << name;
        return false;
    }
    // The loop device reads the image through the image's own pages, never the file's.
    const off_t physical = static_cast<off_t>(e.fe_physical + (static_cast<std::uint64_t>(at) - e.fe_logical));
    const int img = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ok = img >= 0 && ::pwrite(img, &byte, 1, physical) == 1 && ::fdatasync(img) == 0;
    if (!ok) ADD_FAILURE() << "writing " << image << ": " << std::strerror(errno);
    if (img >= 0) ::close(img);
    return ok;
}

std::uint64_t Volumes::FreeBytes(int i) const {
    struct statvfs st {};
    if (::statvfs(StoreDir(i).c_str(), &st) != 0) {
        ADD_FAILURE() << "statvfs: " << std::strerror(errno);
        return 0;
    }
    // Widened before the multiplication, so the product is computed in 64 bits.
    return std::uint64_t(st.f_bavail) * st.f_frsize;
}

std::uint64_t Volumes::Unit(int i) const {
    struct statvfs st {};
    if (::statvfs(StoreDir(i).c_str(), &st) != 0) return 0;
    return st.f_frsize;
}

std::vector<std::string> Volumes::Files(int i) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(StoreDir(i), error))
        if (entry.path().filename() != "lost+found") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool Volumes::Fill(int i, const std::string& name) {
    const int fd = ::open(PathOn(i, name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(64 * 1024, 'F');
    // Smaller and smaller writes, down to one byte: nothing more fits after that.
    for (std::size_t size = block.size(); size > 0;) {
        // A short write keeps the size and tries again; ENOSPC halves it, from 65536 down to 1,
        // and then 0 ends the loop. Another error ends it at once, and the free space measured
        // below decides the result.
        if (::write(fd, block.data(), size) < 0) {
            if (errno != ENOSPC) break;
            size /= 2;
        }
    }
    ::fsync(fd);
    ::close(fd);
    return FreeBytes(i) == 0;
}

bool Volumes::Freeze(int i) {
    const int fd = ::open(StoreDir(i).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The freeze acts on the whole file system, so it also holds for the drive's bind mount, and
    // it outlasts the closing of `fd`.
    const bool ok = fd >= 0 && ::ioctl(fd, FIFREEZE, 0) == 0;
    if (!ok) ADD_FAILURE() << "cannot freeze disk " << i << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    // A second freeze of a frozen disk fails, but must not clear the flag, or ThawAll would skip
    // the disk.
    disks_[i].frozen = disks_[i].frozen || ok;
    return ok;
}

bool Volumes::Thaw(int i) {
    const int fd = ::open(StoreDir(i).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::ioctl(fd, FITHAW, 0) == 0;
    if (!ok) ADD_FAILURE() << "cannot thaw disk " << i << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (ok) disks_[i].frozen = false;
    return ok;
}

void Volumes::ThawAll() {
    for (std::size_t i = 0; i < disks_.size(); ++i)
        if (disks_[i].frozen) Thaw(static_cast<int>(i));
}
