// The system's own directories.
#include <storage/SystemPlaces.h>

#include <storage/Paths.h>

#include <algorithm>
#include <array>

namespace storage {
namespace {

struct SystemDirectory {
    const char* path;
    bool systemBelow;   // a volume mounted below it is the system's too (a volume mounted
                        // exactly there always is)
    bool hidden;        // neither it nor anything below it is a drive of the list
};

// "/" itself is the system's volume, yet it is the drive c:, and what lies below it is
// the user's unless listed here.
constexpr std::array<SystemDirectory, 23> kSystemDirectories{{
    {"/", false, false},
    {"/proc", true, true},   {"/sys", true, true},    {"/dev", true, true},   {"/run", true, true},
    {"/boot", true, true},   {"/efi", true, true},    {"/usr", true, true},   {"/var", true, true},
    {"/etc", true, true},    {"/opt", true, true},    {"/snap", true, true},
    {"/tmp", false, true},
    {"/home", false, false}, {"/srv", false, false},  {"/root", false, false},
    {"/nix", true, false},   {"/bin", true, false},   {"/sbin", true, false}, {"/lib", true, false},
    {"/lib32", true, false}, {"/lib64", true, false}, {"/libx32", true, false},
}};

// The desktop mounts media below /run/media; the rest of /run is the system's.
bool IsDesktopMedia(const std::string& mountPoint) {
    return IsUnder(mountPoint, "/run/media") && mountPoint != "/run/media";
}

}  // namespace

bool HoldsSystemVolume(const std::string& mountPoint) {
    if (IsDesktopMedia(mountPoint)) return false;
    return std::any_of(kSystemDirectories.begin(), kSystemDirectories.end(), [&](const SystemDirectory& d) {
        return mountPoint == d.path || (d.systemBelow && IsUnder(mountPoint, d.path));
    });
}

bool HoldsSystemDirectory(const std::string& directory) {
    if (directory.empty() || IsDesktopMedia(directory)) return false;
    return std::any_of(kSystemDirectories.begin(), kSystemDirectories.end(), [&](const SystemDirectory& d) {
        // The temporary files' place is everyone's to write.
        if (std::string_view(d.path) == "/tmp") return false;
        return IsUnder(d.path, directory) || (d.systemBelow && IsUnder(directory, d.path));
    });
}

bool HiddenFromDriveList(const std::string& mountPoint) {
    if (IsDesktopMedia(mountPoint)) return false;
    return std::any_of(kSystemDirectories.begin(), kSystemDirectories.end(),
                       [&](const SystemDirectory& d) { return d.hidden && IsUnder(mountPoint, d.path); });
}

}  // namespace storage
