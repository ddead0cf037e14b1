// The drive list's text of a drive, its label and its place.
#include <storage/Drive.h>

#include <QString>

#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace storage {
namespace {

std::string LowerText(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

}  // namespace

// Appended piece by piece: GCC 12 at -O2 takes "x" + a temporary string for an
// overlapping copy (-Wrestrict) and fails a build with -Werror.
std::string DriveDisplayText(const Drive& drive) {
    std::string text = LowerText(std::string(1, drive.letter));
    text += ':';
    switch (drive.kind) {
        case DriveKind::Fixed:
        case DriveKind::CDRom:
        case DriveKind::Ram:
            if (!drive.label.empty()) text.append(" [").append(LowerText(drive.label)).append("]");
            break;
        case DriveKind::Network:
            if (!drive.remote.empty()) text.append(" ").append(LowerText(drive.remote));
            break;
        case DriveKind::Removable: break;
    }
    return text;
}

namespace {

// The label of the volume mounted on `dir`, as its file system reports it (ext2/3/4,
// btrfs, XFS, F2FS...); "" when it has none or cannot say.
std::string MountedVolumeLabel(const std::string& dir) {
    if (dir.empty()) return {};
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char label[FSLABEL_MAX] = {};
    const bool ok = ::ioctl(fd, FS_IOC_GETFSLABEL, label) == 0;
    ::close(fd);
    return ok ? std::string(label, ::strnlen(label, sizeof label)) : std::string();
}

std::string TrimmedRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// The label written in the volume's first sectors, for the file systems that do not say
// it once mounted: ISO 9660 (CD-ROM) and FAT. "" when the device cannot be read.
std::string RecordedVolumeLabel(const std::string& device) {
    if (device.empty()) return {};
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    std::string label;
    // ISO 9660: the primary volume descriptor at 32 KiB, its identifier at byte 40.
    unsigned char pvd[2048];
    if (::pread(fd, pvd, sizeof pvd, 32768) == static_cast<ssize_t>(sizeof pvd) && pvd[0] == 1 &&
        std::memcmp(pvd + 1, "CD001", 5) == 0)
        label = TrimmedRight(std::string(reinterpret_cast<const char*>(pvd + 40), 32));
    // FAT: the boot sector's copy of the label, after the extended boot signature.
    unsigned char boot[512];
    if (label.empty() && ::pread(fd, boot, sizeof boot, 0) == static_cast<ssize_t>(sizeof boot) &&
        boot[510] == 0x55 && boot[511] == 0xAA) {
        if (boot[0x42] == 0x29 && std::memcmp(boot + 0x52, "FAT32", 5) == 0)
            label = TrimmedRight(std::string(reinterpret_cast<const char*>(boot + 0x47), 11));
        else if (boot[0x26] == 0x29 && std::memcmp(boot + 0x36, "FAT", 3) == 0)
            label = TrimmedRight(std::string(reinterpret_cast<const char*>(boot + 0x2B), 11));
        if (label == "NO NAME") label.clear();
    }
    ::close(fd);
    return label;
}

std::string LastName(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const auto slash = d.rfind('/');
    return slash == std::string::npos ? d : d.substr(slash + 1);
}

}  // namespace

std::string ReadVolumeLabel(const Drive& drive) {
    if (drive.kind != DriveKind::Fixed && drive.kind != DriveKind::CDRom && drive.kind != DriveKind::Ram) return {};
    if (!drive.label.empty()) return drive.label;
    // Only a volume that was mounted when the table was built: a bare directory has none.
    if (!drive.mountPoint) return LastName(drive.directory);
    std::string label = MountedVolumeLabel(drive.directory);
    if (label.empty()) label = RecordedVolumeLabel(drive.device);
    if (label.empty()) label = LastName(drive.directory);
    return label;
}

std::string DrivePlace(const Drive& drive) {
    // A reader named by its port (/dev/disk/by-path/…) shows as the kernel's device, the
    // name the user meets elsewhere.
    const bool byPlace = drive.reader.rfind("/dev/disk/", 0) == 0 && !drive.device.empty();
    std::string device = !drive.reader.empty() && !byPlace ? drive.reader
                         : !drive.device.empty()           ? drive.device
                                                           : drive.remote;
    if (device.empty()) return drive.directory;
    if (drive.directory.empty()) return device + ", aucun disque monté";
    return device + ", monté sur " + drive.directory;
}

}  // namespace storage
