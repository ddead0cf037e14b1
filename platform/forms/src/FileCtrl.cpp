// The drive selector over the drive table.
#include <platform/FileCtrl.h>

#include <platform/Classes.h>
#include <platform/FormResource.h>
#include <storage/DriveTable.h>

#include <runtime/DrivePaths.h>
#include <runtime/GuiThread.h>
#include <runtime/QtText.h>

#include "NamedList.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace

TDriveComboBox::TDriveComboBox(TComponent* owner)
    : TWinControl(owner, new platform_detail::NamedList),
      Drive([this] { return drive_; },
            [this](const char& letter) {
                int index = Combo(widget_)->findData(QChar(Lower(letter)));
                if (index < 0) {
                    // No such drive here: fall back on one the list shows, so the letter a
                    // split uses is the one the user sees.
                    index = -1;
                    for (const storage::Drive& d : storage::DriveTable::Current())
                        if (d.kind == storage::DriveKind::Removable) { index = Combo(widget_)->findData(QChar(d.letter)); break; }
                    if (index < 0) index = Combo(widget_)->findData(QChar(storage::DriveTable::DriveOfPath(QDir::currentPath().toStdString())));
                    if (index < 0 && Combo(widget_)->count() > 0) index = 0;
                }
                Combo(widget_)->setCurrentIndex(index);
                drive_ = index < 0 ? 0 : Combo(widget_)->itemData(index).toChar().toLatin1();
            }) {
    Fill();
    QObject::connect(Combo(widget_), qOverload<int>(&QComboBox::activated), widget_, [this](int index) {
        drive_ = Combo(widget_)->itemData(index).toChar().toLatin1();
        Click();
    });
    WatchDrives();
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
        if ((map && *map) || busy->exchange(true)) return;
        std::thread([this, list, busy] {
            const bool changed = storage::DriveTable::Refresh();
            platform_detail::PostToGui([this, list, busy, changed] {
                busy->store(false);
                if (changed && list) Fill();
            });
        }).detach();
    });
    timer->start();
}

void TDriveComboBox::Fill() {
    QComboBox* combo = Combo(widget_);
    // Filled again when drives come: the chosen one stays chosen, with no event of its own.
    const char chosen = drive_;
    const QSignalBlocker quiet(combo);
    combo->clear();
    std::vector<storage::Drive> labelled;
    for (const storage::Drive& d : storage::DriveTable::Current()) {
        combo->addItem(DriveIcon(d.kind), Q(storage::DriveDisplayText(d)), QChar(d.letter));
        combo->setItemData(combo->count() - 1, Q(storage::DrivePlace(d)), Qt::ToolTipRole);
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
    if (chosen) {
        const int index = combo->findData(QChar(chosen));
        if (index >= 0) {
            combo->setCurrentIndex(index);
            return;
        }
    }
    // As created, the list shows the drive of the current directory.
    int index = combo->findData(QChar(storage::DriveTable::DriveOfPath(QDir::currentPath().toStdString())));
    if (index < 0 && combo->count() > 0) index = 0;
    combo->setCurrentIndex(index);
    drive_ = index < 0 ? 0 : combo->itemData(index).toChar().toLatin1();
}

AnsiString TDriveComboBox::DriveMapProblem() { return storage::DriveTable::DriveMapProblem(); }

bool TDriveComboBox::OnRemovableMedium(const AnsiString& path, char drive) {
    const storage::Drive* d = storage::DriveTable::Find(drive);
    return d && d->kind == storage::DriveKind::Removable && storage::DriveTable::DriveOfPath(path) == d->letter;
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

