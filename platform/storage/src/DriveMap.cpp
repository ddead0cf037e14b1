// The drive map of MORCELOR_DRIVES: "letter=directory" or "letter=/dev/device" entries.
#include <storage/DriveMap.h>

#include <storage/BlockDevices.h>
#include <storage/DriveDiscovery.h>
#include <storage/Medium.h>
#include <storage/Paths.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace storage {
namespace {

[[noreturn]] void BadEntry(const std::string& entry, const char* why) {
    throw std::invalid_argument("Entrée incorrecte dans MORCELOR_DRIVES : « " + entry + " » (" + why + ").");
}

std::string WithoutTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// A device named by the user: the drive follows the medium in it.
Drive DeviceDrive(char letter, const std::string& path, const std::vector<MountEntry>& mounts,
                 const SystemProbe& probe) {
    Drive d;
    d.letter = letter;
    d.reader = path;
    d.namedDevice = true;
    d.device = RealDevice(path, probe);
    const std::string disk = DiskOf(BaseName(d.device), probe);
    if (IsCdRomName(disk)) d.kind = DriveKind::CDRom;
    else if (letter <= 'b' || IsFloppyDevice("/dev/" + disk) || IsLoopName(disk) ||
             IsRemovableDisk(disk, probe))
        d.kind = DriveKind::Removable;
    else d.kind = DriveKind::Fixed;
    // Where its medium is now, for the drive list; files always go where it is then.
    // Only a mounted medium shows, so no device is opened: the table is built on the GUI
    // thread at start-up, where a floppy drive would seek and a dead one hang.
    SystemProbe noOpen = probe;
    noOpen.openError = nullptr;
    const MediumPlace place = FindMedium(path, mounts, noOpen);
    if (place.state == MediumState::Mounted) {
        d.directory = place.directory;
        d.mountPoint = true;
        if (probe.labelOf) d.label = probe.labelOf(place.volume);
    }
    return d;
}

bool NamesDevice(const std::string& path) { return StartsWith(path, "/dev/") && !IsDirectory(path); }

// A directory named by the user. a: and b: are the floppy drives; another letter takes
// the kind of what is mounted at the directory now (RAM disk, network, CD-ROM, removable
// medium), and is a fixed disk when nothing is.
Drive DirectoryDrive(char letter, const std::string& directory, const std::vector<MountEntry>& mounts,
                     const SystemProbe& probe) {
    Drive d;
    d.letter = letter;
    d.directory = directory;
    d.kind = letter <= 'b' ? DriveKind::Removable : DriveKind::Fixed;
    const auto real = IsDirectory(directory) ? RealPath(directory) : std::nullopt;
    const MountEntry* m = real ? TopMountAt(mounts, *real) : nullptr;
    d.mountPoint = m != nullptr;
    if (!m) return d;
    d.device = DeviceOf(*m, probe);
    const auto kind = KindOfMount(*m, d.device, probe);
    if (letter > 'b' && kind) d.kind = *kind;
    if (!d.device.empty() && probe.labelOf) d.label = probe.labelOf(d.device);
    if (kind == DriveKind::Network) d.remote = m->source;
    return d;
}

}  // namespace

std::vector<Drive> DrivesFromDriveMap(const std::string& map) {
    return DrivesFromDriveMap(map, CurrentMounts(), SystemProbe::Live());
}

namespace {

struct MapEntry {
    char letter;
    std::string path;
};

// The entries of a drive map, checked as text only.
std::vector<MapEntry> ParseDriveMap(const std::string& map) {
    std::vector<MapEntry> entries;
    for (const auto& raw : SplitOn(map, ';')) {
        const std::string entry = Trim(raw);
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) BadEntry(entry, "« lettre=répertoire » attendu");
        const std::string letterText = Trim(std::string_view(entry).substr(0, eq));
        const std::string directory = Trim(std::string_view(entry).substr(eq + 1));
        if (letterText.size() != 1 || !std::isalpha(static_cast<unsigned char>(letterText[0])) ||
            static_cast<unsigned char>(letterText[0]) >= 0x80)
            BadEntry(entry, "une seule lettre de a à z attendue avant « = »");
        if (directory.empty() || directory[0] != '/')
            BadEntry(entry, "le répertoire doit être un chemin absolu");
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letterText[0])));
        if (std::any_of(entries.begin(), entries.end(), [&](const MapEntry& e) { return e.letter == letter; }))
            BadEntry(entry, "lettre déjà attribuée");
        entries.push_back({letter, WithoutTrailingSlashes(directory)});
    }
    return entries;
}

}  // namespace

std::vector<Drive> DrivesFromDriveMap(const std::string& map, const std::vector<MountEntry>& mounts,
                                  const SystemProbe& probe) {
    std::vector<Drive> drives;
    for (const MapEntry& e : ParseDriveMap(map))
        drives.push_back(NamesDevice(e.path) ? DeviceDrive(e.letter, e.path, mounts, probe)
                                             : DirectoryDrive(e.letter, e.path, mounts, probe));
    std::sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
    return drives;
}

std::string DriveMapProblemOf(const std::string& map) {
    try {
        ParseDriveMap(map);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

}  // namespace storage
