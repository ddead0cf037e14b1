// The drive selector over the drive table.
#include <platform/FileCtrl.h>

#include <platform/FormResource.h>
#include <storage/DriveTable.h>

#include <runtime/QtText.h>

#include "NamedList.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QStyle>

#include <cctype>

using platform_detail::Q;

namespace {

QComboBox* Combo(QWidget* w) { return static_cast<QComboBox*>(w); }

QIcon DriveIcon(storage::DriveKind kind) {
    QStyle* style = QApplication::style();
    switch (kind) {
    case storage::DriveKind::Removable:
        return QIcon::fromTheme("drive-removable-media", style->standardIcon(QStyle::SP_DriveFDIcon));
    case storage::DriveKind::Network:
        return QIcon::fromTheme("folder-remote", style->standardIcon(QStyle::SP_DriveNetIcon));
    case storage::DriveKind::CDRom:
        return QIcon::fromTheme("drive-optical", style->standardIcon(QStyle::SP_DriveCDIcon));
    case storage::DriveKind::Ram:
        return QIcon::fromTheme("media-flash", style->standardIcon(QStyle::SP_DriveHDIcon));
    case storage::DriveKind::Fixed:
    default:
        return QIcon::fromTheme("drive-harddisk", style->standardIcon(QStyle::SP_DriveHDIcon));
    }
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
}

void TDriveComboBox::Fill() {
    QComboBox* combo = Combo(widget_);
    combo->clear();
    for (const storage::Drive& d : storage::DriveTable::Current()) {
        combo->addItem(DriveIcon(d.kind), Q(storage::DriveDisplayText(d)), QChar(d.letter));
        // A removable drive is its device: the medium in it may be mounted anywhere.
        combo->setItemData(combo->count() - 1, Q(d.reader.empty() ? d.directory : d.reader), Qt::ToolTipRole);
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

int TDriveComboBox::ItemCount() const { return Combo(widget_)->count(); }

AnsiString TDriveComboBox::ItemText(int index) const {
    return platform_detail::S(Combo(widget_)->itemText(index));
}

