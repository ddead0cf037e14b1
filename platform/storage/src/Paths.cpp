// Path and text helpers of the storage part.
#include <storage/Paths.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace storage {

// Offers text and path helpers, some working on the characters alone and some asking the file
// system. CanonicalPath joins both kinds: it makes the path absolute, folds it with
// NormalizeLexically, then has RealPath resolve the longest leading part that exists. The purely
// textual helpers know nothing of links, so two names of one directory compare as different until
// they have been resolved.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string Trim(std::string_view s) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsUnder(std::string_view path, std::string_view dir) {
    // The root needs its own case: for "/home" the character after "/" is 'h', which the test for
    // a separator below would refuse.
    if (dir == "/") return StartsWith(path, "/");
    if (!StartsWith(path, dir)) return false;
    // The separator keeps a mere common prefix out: "/run/mediafoo" starts with "/run/media", but
    // has 'f' at index 10.
    return path.size() == dir.size() || path[dir.size()] == '/';
}

// Empty parts are kept: "a,,b" split at ',' gives "a", "" and "b", and an empty text gives one
// empty part. Callers that don't want them filter them out.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = s.find(sep, start);
        parts.emplace_back(s.substr(start, end == std::string_view::npos ? s.npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::string> RealPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string NormalizeLexically(const std::string& path) {
    std::vector<std::string> parts;
    for (auto& part : SplitOn(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(std::move(part));
        }
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string CanonicalPath(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        absolute = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + absolute;
    }
    absolute = NormalizeLexically(absolute);
    std::string head = absolute;
    std::string tail;
    for (;;) {
        // If only "/mnt/usb" exists and links to "/media/x", then "/mnt/usb/new/f" moves "/f" and
        // "/new" into the tail and ends as "/media/x/new/f". Normalizing again removes the double
        // slash when the head resolves to "/".
        if (auto real = RealPath(head)) return NormalizeLexically(*real + tail);
        const auto slash = head.rfind('/');
        if (slash == 0 || slash == std::string::npos) return absolute;
        tail = head.substr(slash) + tail;
        head.erase(slash);
    }
}

}  // namespace storage
