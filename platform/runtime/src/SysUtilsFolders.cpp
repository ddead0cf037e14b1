// Paths and folders: a path's name and folder part, a folder's entries, and files that
// get their name only once they are whole.
#include <platform/SysUtils.h>

#include <platform/WinBase.h>

#include "PathForIo.h"
#include "Retry.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using platform_detail::ParentOf;
using platform_detail::PathForIo;
using platform_detail::RetryOnInterrupt;

namespace {

// Where the last part of a path starts. Only '/' separates folders here; a '\\' is part
// of a name, but for the one that marks a drive's root ("a:\\rapport.doc").
std::size_t NameStart(const AnsiString& path) {
    const bool drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    const std::size_t cut = path.find_last_of('/');
    if (cut != AnsiString::npos && (!drive || cut >= 2)) return cut + 1;
    if (!drive) return 0;
    return path.size() > 2 && path[2] == '\\' ? 3 : 2;
}

struct Search {
    DIR* dir = nullptr;
    std::string folder;
    std::string pattern;
    int attr = 0;
};

int NextMatch(Search& search, TSearchRec& rec) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(search.dir);
        if (!entry) {
            const int err = errno;
            const DWORD error = err != 0 ? ErrorFromErrno(err) : ERROR_NO_MORE_FILES;
            if (err != 0) platform_detail::SetSystemError(err, error, search.folder, "la lecture du dossier");
            else SetLastError(error);
            return static_cast<int>(error);
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(search.pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(search.dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const int attr = S_ISDIR(st.st_mode) ? faDirectory : 0;
        if (attr == faDirectory && (search.attr & faDirectory) == 0) continue;
        rec.Name = name;
        rec.Size = static_cast<std::int64_t>(st.st_size);
        rec.Attr = attr;
        return 0;
    }
}

// "/dir/" + a random tail, never one that exists.
std::string HiddenNameIn(const std::string& dir) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string tail;
    for (int i = 0; i < 8; ++i) tail += kLetters[random() % (sizeof kLetters - 1)];
    return dir + "/.morcelor-" + tail + ".tmp";
}

}  // namespace

AnsiString ExtractFileName(const AnsiString& path) { return path.substr(NameStart(path)); }

AnsiString ExtractFilePath(const AnsiString& path) { return path.substr(0, NameStart(path)); }

int FindFirst(const AnsiString& mask, int attr, TSearchRec& rec) {
    rec.FindHandle = nullptr;
    const AnsiString folder = ExtractFilePath(mask);
    const auto path = PathForIo(folder.empty() ? AnsiString("./") : folder);
    if (!path) return static_cast<int>(GetLastError());
    auto* search = new Search;
    search->folder = *path;
    search->pattern = ExtractFileName(mask);
    search->attr = attr;
    search->dir = ::opendir(path->c_str());
    if (!search->dir) {
        platform_detail::SetPathError(errno, *path, "la lecture du dossier");
        delete search;
        return static_cast<int>(GetLastError());
    }
    rec.FindHandle = search;
    const int found = NextMatch(*search, rec);
    if (found != 0) FindClose(rec);
    return found;
}

int FindNext(TSearchRec& rec) {
    if (!rec.FindHandle) {
        SetLastError(ERROR_NO_MORE_FILES);
        return static_cast<int>(ERROR_NO_MORE_FILES);
    }
    return NextMatch(*static_cast<Search*>(rec.FindHandle), rec);
}

void FindClose(TSearchRec& rec) {
    auto* search = static_cast<Search*>(rec.FindHandle);
    rec.FindHandle = nullptr;
    if (!search) return;
    ::closedir(search->dir);
    delete search;
}

int FileCreateUnnamed(const AnsiString& dir, AnsiString& hiddenName) {
    hiddenName.clear();
    const auto path = PathForIo(dir.empty() ? AnsiString("./") : dir);
    if (!path) return -1;
    int fd = RetryOnInterrupt([&] { return ::open(path->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) return fd;
    // Only a file system without nameless files gets a hidden one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        platform_detail::SetPathError(errno, *path);
        return -1;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = HiddenNameIn(*path);
        fd = RetryOnInterrupt(
            [&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
        if (fd >= 0) {
            // Locked while it lives: another join's sweep of leftovers (DeleteUnlockedFile)
            // leaves it alone. A file system without locks has none to give.
            ::flock(fd, LOCK_EX | LOCK_NB);
            hiddenName = name;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    platform_detail::SetPathError(errno, *path);
    return -1;
}

bool FileNameUnnamed(int handle, const AnsiString& hiddenName, const AnsiString& fileName, unsigned mode,
                     bool replace) {
    const auto target = PathForIo(fileName);
    if (!target) return false;
    // The mode first: the name never shows the file readable by others before it is whole.
    if (::fchmod(handle, static_cast<mode_t>(mode & 07777)) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    auto failed = [](int err, const std::string& path) {
        platform_detail::SetPathError(err, path);
        return false;
    };
    std::string from = hiddenName;
    if (from.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(handle);
        // Without replacing: the name is taken in one step, or not at all.
        const std::string first = replace ? HiddenNameIn(ParentOf(*target)) : *target;
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, first.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return failed(errno, first);
        if (!replace) return true;
        from = first;
    }
    if (replace) {
        if (::rename(from.c_str(), target->c_str()) == 0) return true;
        const int err = errno;
        if (hiddenName.empty()) ::unlink(from.c_str());
        return failed(err, *target);
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return failed(errno, *target);
    // A file system that cannot say "no replace" in the rename: a link where it has them.
    if (::link(from.c_str(), target->c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return failed(errno, *target);
    struct stat st {};
    if (::lstat(target->c_str(), &st) == 0) return failed(EEXIST, *target);
    if (::rename(from.c_str(), target->c_str()) == 0) return true;
    return failed(errno, *target);
}

unsigned NewFileMode() {
    // Read without changing it: umask() would set it for every thread meanwhile.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return 0666u & ~static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 0644;
}

bool FileGetMode(const AnsiString& fileName, unsigned& mode) {
    const auto path = PathForIo(fileName);
    if (!path) return false;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        platform_detail::SetPathError(errno, *path);
        return false;
    }
    // A link's own mode says nothing of a file.
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return false;
    }
    mode = static_cast<unsigned>(st.st_mode & 07777);
    return true;
}

bool DeleteUnlockedFile(const AnsiString& fileName) {
    const auto path = PathForIo(fileName);
    if (!path) return false;
    // Opened without following a link or blocking on a FIFO: only the lock is wanted.
    const int fd = RetryOnInterrupt(
        [&] { return ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
    if (fd >= 0) {
        const int rc = RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
        const int err = errno;
        if (rc != 0 && err == EWOULDBLOCK) {
            ::close(fd);
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
    }
    // Removed while still holding the lock: no one takes the file meanwhile.
    const bool removed = ::unlink(path->c_str()) == 0;
    if (!removed) platform_detail::SetPathError(errno, *path, "l'effacement");
    if (fd >= 0) ::close(fd);
    return removed;
}

bool SameFile(const AnsiString& a, const AnsiString& b) {
    const auto first = PathForIo(a);
    if (!first) return false;
    const auto second = PathForIo(b);
    if (!second) return false;
    struct stat one {}, two {};
    if (::lstat(first->c_str(), &one) != 0) {
        platform_detail::SetPathError(errno, *first);
        return false;
    }
    if (::lstat(second->c_str(), &two) != 0) {
        platform_detail::SetPathError(errno, *second);
        return false;
    }
    return one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

bool PathIsInside(const AnsiString& path, const AnsiString& folder) {
    const auto outer = PathForIo(folder);
    if (!outer) return false;
    struct stat target {};
    if (::stat(outer->c_str(), &target) != 0) {
        platform_detail::SetPathError(errno, *outer);
        return false;
    }
    const auto inner = PathForIo(path.empty() ? AnsiString("./") : path);
    if (!inner) return false;
    // The deepest part of the path that exists, then up by "..": the folder's own
    // objects, whatever names led there.
    std::string start = *inner;
    struct stat st {};
    while (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const std::string up = ParentOf(start);
        if (up == start) return false;
        start = up;
    }
    int fd = RetryOnInterrupt([&] { return ::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return false;
    for (int depth = 0; depth < 4096; ++depth) {
        if (::fstat(fd, &st) != 0) break;
        if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
            ::close(fd);
            return true;
        }
        const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        if (up < 0 || ::fstat(up, &above) != 0 || (above.st_dev == st.st_dev && above.st_ino == st.st_ino)) {
            if (up >= 0) ::close(up);
            break;
        }
        ::close(fd);
        fd = up;
    }
    ::close(fd);
    return false;
}
