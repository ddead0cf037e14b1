// The drive selector over the drive table.
#include <platform/FileCtrl.h>

#include <platform/Classes.h>
#include <platform/FormResource.h>
#include <storage/DriveTable.h>
#include <storage/Paths.h>
#include <storage/SystemPlaces.h>

#include <runtime/DrivePaths.h>
#include <runtime/GuiThread.h>
#include <runtime/QtText.h>

#include "DriveWatch.h"
#include "NamedList.h"

#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <sys/stat.h>

using platform_detail::Q;

namespace {

QComboBox* Combo(QWidget* w) { return static_cast<QComboBox*>(w); }

// A picture by drive type: the desktop's icon theme, else our own drawings (1x and 2x).
QIcon DriveIcon(storage::DriveKind kind) {
    struct Picture { const char* themeName; const char* otherThemeName; const char* own; };
    const auto picture = [kind]() -> Picture {
        switch (kind) {
        case storage::DriveKind::Removable: return {"media-floppy", "drive-removable-media", "drive-floppy"};
        case storage::DriveKind::Network: return {"folder-remote", "network-server", "drive-network"};
        case storage::DriveKind::CDRom: return {"drive-optical", "media-optical", "drive-cdrom"};
        case storage::DriveKind::Ram: return {"media-memory", "media-flash", "drive-ram"};
        case storage::DriveKind::Fixed:
        default: return {"drive-harddisk", "drive-harddisk", "drive-harddisk"};
        }
    }();
    for (const char* name : {picture.themeName, picture.otherThemeName})
        if (QIcon::hasThemeIcon(QString::fromLatin1(name))) return QIcon::fromTheme(QString::fromLatin1(name));
    QIcon own;
    own.addFile(QStringLiteral(":/platform/images/%1.png").arg(QLatin1String(picture.own)));
    own.addFile(QStringLiteral(":/platform/images/%1@2x.png").arg(QLatin1String(picture.own)));
    return own;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

constexpr int kRemovableRole = Qt::UserRole + 1;
constexpr int kSystemRole = Qt::UserRole + 2;

}  // namespace

// What the list shows, gathered off the GUI thread: building the table looks at every
// drive's folder, and telling the system's resolves their paths.
struct platform_detail::DriveListing {
    std::vector<storage::Drive> drives;
    std::vector<char> system;   // drives whose folder holds the system's
    bool mapped = false;        // drives from MORCELOR_DRIVES
};

namespace {

using platform_detail::DriveListing;

// A drive whose folder is among the system's files; a drive with a reader follows its
// media, which are never the system's.
bool SystemDrive(const storage::Drive& d) {
    return d.reader.empty() && storage::HoldsSystemDirectory(storage::CanonicalPath(d.directory));
}

DriveListing ListDrives() {
    DriveListing listing;
    listing.drives = storage::DriveTable::Current();
    for (const storage::Drive& d : listing.drives)
        if (SystemDrive(d)) listing.system.push_back(d.letter);
    const char* map = std::getenv("MORCELOR_DRIVES");
    listing.mapped = map && *map;
    return listing;
}

}  // namespace

TDriveComboBox::TDriveComboBox(TComponent* owner)
    : TWinControl(owner, new platform_detail::NamedList),
      Drive([this] { return drive_; }, [this](const char& letter) { Select(Lower(letter)); }) {
    QObject::connect(Combo(widget_), qOverload<int>(&QComboBox::activated), widget_, [this](int index) {
        drive_ = Combo(widget_)->itemData(index).toChar().toLatin1();
        Click();
    });
    // The list fills as soon as the drives are known; a letter set meanwhile is chosen then.
    // A drive on a share that does not answer holds them: the list says what it waits for.
    Combo(widget_)->setPlaceholderText(QStringLiteral("Recherche des unités…"));
    QPointer<QComboBox> list(Combo(widget_));
    auto listing = std::make_shared<DriveListing>();
    TThread* load = TThread::CreateAnonymousThread([listing] { *listing = ListDrives(); });
    load->OnTerminate = [this, list, listing](TObject*) {
        if (list) Fill(*listing);
    };
    load->Resume();
    WatchDrives();
}

// No such drive here: one the list shows, so that the letter a split uses is the one the
// user sees. A letter asked for falls back on the first removable drive, then on the
// first folder of the drive map that is not the system's; the system's own disks are
// never chosen for the user, and then none is.
void TDriveComboBox::Select(char letter) {
    QComboBox* combo = Combo(widget_);
    if (!filled_) {
        drive_ = letter;
        return;
    }
    int index = letter ? combo->findData(QChar(letter)) : -1;
    for (int i = 0; i < combo->count() && index < 0; ++i)
        if (combo->itemData(i, kRemovableRole).toBool()) index = i;
    for (int i = 0; mapped_ && i < combo->count() && index < 0; ++i)
        if (!combo->itemData(i, kSystemRole).toBool()) index = i;
    if (index < 0) combo->setPlaceholderText(QStringLiteral("Aucune unité choisie"));
    combo->setCurrentIndex(index);
    drive_ = index < 0 ? 0 : combo->itemData(index).toChar().toLatin1();
}

// Sticks plugged while the program runs join the list, and a drive that took another
// port's stick shows it: the system's drives are looked at again every two seconds, off
// the GUI thread (sysfs and the mounts). Drives given in MORCELOR_DRIVES never change.
void TDriveComboBox::WatchDrives() {
    auto* timer = new QTimer(widget_);
    timer->setInterval(2000);
    auto busy = std::make_shared<std::atomic<bool>>(false);
    QPointer<QComboBox> list(Combo(widget_));
    QObject::connect(timer, &QTimer::timeout, widget_, [this, list, busy] {
        const char* map = std::getenv("MORCELOR_DRIVES");
        if ((map && *map) || !filled_ || busy->exchange(true)) return;
        platform_detail::StartDriveWatch([this, list, busy] {
            auto listing = std::make_shared<DriveListing>();
            const bool changed = storage::DriveTable::Refresh();
            if (changed) *listing = ListDrives();
            platform_detail::PostToGui([this, list, busy, changed, listing] {
                busy->store(false);
                if (changed && list) Fill(*listing);
            });
        });
    });
    timer->start();
}

void TDriveComboBox::Fill(const DriveListing& listing) {
    QComboBox* combo = Combo(widget_);
    // Filled again when drives come: the chosen one stays chosen, with no event of its own.
    const QSignalBlocker quiet(combo);
    combo->clear();
    mapped_ = listing.mapped;
    std::vector<storage::Drive> labelled;
    for (const storage::Drive& d : listing.drives) {
        combo->addItem(DriveIcon(d.kind), Q(storage::DriveDisplayText(d)), QChar(d.letter));
        combo->setItemData(combo->count() - 1, Q(storage::DrivePlace(d)), Qt::ToolTipRole);
        combo->setItemData(combo->count() - 1, d.kind == storage::DriveKind::Removable, kRemovableRole);
        const bool system = std::find(listing.system.begin(), listing.system.end(), d.letter) != listing.system.end();
        combo->setItemData(combo->count() - 1, system, kSystemRole);
        if (d.kind == storage::DriveKind::Fixed || d.kind == storage::DriveKind::CDRom || d.kind == storage::DriveKind::Ram)
            labelled.push_back(d);
    }
    // Labels come from the volumes, which may not answer (a dead disk, a hung share): read
    // on a worker of their own, each entry completed as its label arrives. A worker, so
    // that a program closed meanwhile ends as with any running worker.
    if (!labelled.empty()) {
        QPointer<QComboBox> list(combo);
        TThread::CreateAnonymousThread([list, drives = std::move(labelled)] {
            for (storage::Drive d : drives) {
                d.label = storage::ReadVolumeLabel(d);
                const QString text = Q(storage::DriveDisplayText(d));
                const QChar letter(d.letter);
                platform_detail::PostToGui([list, letter, text] {
                    if (!list) return;
                    const int index = list->findData(letter);
                    if (index >= 0) list->setItemText(index, text);
                });
            }
        })->Resume();
    }
    const bool first = !filled_;
    filled_ = true;
    const int index = drive_ ? combo->findData(QChar(drive_)) : -1;
    if (index >= 0) combo->setCurrentIndex(index);
    // As created, the list shows the drive asked for, else the fallback of Select.
    else Select(first ? drive_ : 0);
}

bool TDriveComboBox::HoldsSystemDirectory(char drive) {
    const storage::Drive* d = storage::DriveTable::Find(drive);
    return d && SystemDrive(*d);
}

AnsiString TDriveComboBox::DriveMapProblem() { return storage::DriveTable::DriveMapProblem(); }

bool TDriveComboBox::OnRemovableMedium(const AnsiString& path, char drive) {
    const storage::Drive* d = storage::DriveTable::Find(drive);
    if (!d || d->kind != storage::DriveKind::Removable) return false;
    if (storage::DriveTable::DriveOfPath(path) == d->letter) return true;
    // Reached by another way (a bind mount, a link): the file's device is the one of the
    // medium mounted from the drive's reader now, or on the drive's folder.
    const auto dir = storage::DriveDirectory(*d, false);
    struct stat medium {}, above {}, file {};
    if (!dir || dir->empty() || ::stat(dir->c_str(), &medium) != 0 || ::stat(path.c_str(), &file) != 0) return false;
    // A folder with nothing mounted on it is on the system's own disk, as most files are.
    if (d->reader.empty() && (::stat((*dir + "/..").c_str(), &above) != 0 || above.st_dev == medium.st_dev))
        return false;
    return medium.st_dev == file.st_dev;
}

AnsiString TDriveComboBox::DrivePathOf(const AnsiString& path) {
    if (path.empty() || platform_detail::HasDriveLetter(path)) return path;
    const char letter = storage::DriveTable::DriveOfPath(path);
    const storage::Drive* d = letter ? storage::DriveTable::Find(letter) : nullptr;
    if (!d || (d->kind != storage::DriveKind::Removable && d->kind != storage::DriveKind::CDRom)) return path;
    const auto dir = storage::DriveDirectory(*d, false);
    if (!dir || dir->empty()) return path;
    std::error_code error;
    const std::string base = std::filesystem::weakly_canonical(*dir, error).string();
    const std::string target = std::filesystem::weakly_canonical(path, error).string();
    if (error || target.size() <= base.size() || target.compare(0, base.size(), base) != 0) return path;
    std::string rest = target.substr(base.size());
    if (rest.front() != '/' && base != "/") return path;
    rest.erase(0, rest.find_first_not_of('/'));
    return AnsiString(1, letter) + ":\\" + rest;
}

int TDriveComboBox::ItemCount() const { return Combo(widget_)->count(); }

AnsiString TDriveComboBox::ItemText(int index) const {
    return platform_detail::S(Combo(widget_)->itemText(index));
}

