// The kernel's mount table.
#include <storage/MountTable.h>

#include <storage/Paths.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace storage {
namespace {

// Turns the kernel's mountinfo text into MountEntry values, keeping the order of its lines.
// CurrentMounts gets the text from ReadWholeFile and passes it to ParseMountInfo, which splits a
// line at blanks first and decodes the octal escapes afterwards, so an escaped blank in a path
// cannot tear a field apart. TopMountAt depends on the kept order. No table is cached, so a caller
// that has just mounted something must call CurrentMounts again.
bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string DecodeOctalEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) &&
            IsOctal(s[i + 3])) {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank; the skip below plus the loop's
            // own step pass all four characters.
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    for (const auto& line : SplitOn(text, '\n')) {
        std::vector<std::string> f;
        for (auto& field : SplitOn(line, ' '))
            if (!field.empty()) f.push_back(std::move(field));
        // id parent dev root point options [optional...] - type source superoptions
        const auto dash = std::find(f.begin(), f.end(), "-");
        // The number of optional fields varies, so what follows is found from the dash. In "36 35
        // 98:0 / /mnt rw - ext4 /dev/sda1 rw" the dash has index 6, the smallest accepted, and
        // type and source must follow it.
        if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
        MountEntry m;
        const auto toInt = [](const std::string& s, int& v) {
            return std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc();
        };
        if (!toInt(f[0], m.id) || !toInt(f[1], m.parent)) continue;
        m.devNumbers = f[2];
        m.root = DecodeOctalEscapes(f[3]);
        m.mountPoint = DecodeOctalEscapes(f[4]);
        m.options = f[5];
        m.fsType = DecodeOctalEscapes(dash[1]);
        m.source = DecodeOctalEscapes(dash[2]);
        m.superOptions = dash - f.begin() + 3 < static_cast<long>(f.size()) ? dash[3] : "";
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// Reads until end of file instead of asking for a size first, since files in /proc report size 0.
// A read error drops the text gathered so far, so a caller never takes a part for the whole.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

std::vector<MountEntry> CurrentMounts() { return ParseMountInfo(ReadWholeFile("/proc/self/mountinfo").value_or("")); }

// The result points into `mounts` and is valid only as long as that vector is left unchanged; null
// means that nothing is mounted exactly at `dir`.
const MountEntry* TopMountAt(const std::vector<MountEntry>& mounts, const std::string& dir) {
    const MountEntry* found = nullptr;
    for (const auto& m : mounts)
        if (m.mountPoint == dir) found = &m;   // later lines are mounted on top
    return found;
}

}  // namespace storage
