// The drive list's text of a drive.
#include <storage/Drive.h>

#include <QString>

namespace storage {
namespace {

std::string LowerText(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

}  // namespace

std::string DriveDisplayText(const Drive& drive) {
    std::string text = LowerText(std::string(1, drive.letter)) + ":";
    switch (drive.kind) {
        case DriveKind::Fixed:
        case DriveKind::CDRom:
        case DriveKind::Ram:
            if (!drive.label.empty()) text += " [" + LowerText(drive.label) + "]";
            break;
        case DriveKind::Network:
            if (!drive.remote.empty()) text += " " + LowerText(drive.remote);
            break;
        case DriveKind::Removable: break;
    }
    return text;
}

}  // namespace storage
