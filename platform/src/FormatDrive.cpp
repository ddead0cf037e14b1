// The format dialog. Formatting itself is not provided yet: the dialog says which disk
// would be erased and why nothing happened.
#include "platform/Drives.h"
#include "platform/Hooks.h"
#include "platform/WinApi.h"

#include "GuiThread.h"
#include "LayerDialogs.h"
#include "QtText.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

using platform_detail::Q;

namespace {

std::mutex gHookMutex;
FormatHook gHook;

FormatHook CurrentHook() {
    std::lock_guard lock(gHookMutex);
    return gHook;
}

platform_detail::FormatAssessment AssessDrive(UINT drive) {
    const Drive* d = drive < 26 ? DriveTable::Find(static_cast<char>('a' + drive)) : nullptr;
    return platform_detail::AssessFormat(drive, d);
}

}  // namespace

namespace platform_detail {

FormatAssessment AssessFormat(UINT drive, const Drive* d) {
    FormatAssessment a;
    a.name = drive < 26 ? std::string(1, static_cast<char>('a' + drive)) + ":"
                        : "n° " + std::to_string(drive);
    a.title = "Formater l'unité " + a.name;
    const std::string where = d ? " (" + d->directory + ")" : "";
    a.driveText = "Unité : " + a.name + where;
    a.eraseText = "Formater l'unité " + a.name +
                  " effacerait définitivement tous les fichiers du disque qui s'y trouve.";
    if (!d) {
        a.verdict = FormatVerdict::NoSuchDrive;
        a.reasonText = "L'unité " + a.name + " n'existe pas.";
    } else if (d->kind != DriveKind::Removable || !d->mountPoint || d->device.empty()) {
        // Only a disk of its own can be formatted; a mapped directory lives on another volume.
        a.verdict = FormatVerdict::NotRemovable;
        a.reasonText = "L'unité " + a.name + where +
                       " n'est pas un support amovible : elle ne peut pas être formatée.";
    } else {
        a.verdict = FormatVerdict::NotAvailable;
        a.reasonText = "Le formatage de l'unité " + a.name +
                       " n'est pas encore disponible dans cette version. Le disque n'a pas été effacé.";
    }
    return a;
}

FormatDriveDialog::FormatDriveDialog(const FormatAssessment& what, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("FormatDriveDialog"));
    setWindowTitle(Q(what.title));
    auto* layout = new QVBoxLayout(this);
    const auto addLine = [&](const char* name, const std::string& text) {
        auto* label = new QLabel(Q(text), this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        layout->addWidget(label);
    };
    addLine("drive", what.driveText);
    addLine("erase", what.eraseText);
    addLine("reason", what.reasonText);
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

DWORD FormatDriveDialog::Answer() const {
    return result() == QDialog::Accepted ? SHFMT_NOFORMAT : SHFMT_CANCEL;
}

}  // namespace platform_detail

void SetFormatHook(FormatHook hook) {
    std::lock_guard lock(gHookMutex);
    gHook = std::move(hook);
}

DWORD SHFormatDrive(HWND owner, UINT drive, UINT fmtID, UINT options) {
    using platform_detail::FormatDriveDialog;
    const FormatRequest r{owner, drive, fmtID, options};
    if (platform_detail::OnGuiThread()) {
        if (const auto hook = CurrentHook())
            if (const auto answer = hook(r)) return *answer;
        QPointer<FormatDriveDialog> dialog =
            new FormatDriveDialog(AssessDrive(drive), platform_detail::OwnerWidget(owner));
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->exec();
        if (!dialog) return SHFMT_CANCEL;
        const DWORD answer = dialog->Answer();
        delete dialog.data();
        return answer;
    }
    // From a worker the dialog leaves the windows usable, as its message boxes do.
    const int answer = platform_detail::CallOnGui([r](std::shared_ptr<platform_detail::GuiCall> call) {
        if (const auto hook = CurrentHook()) {
            if (const auto answer = hook(r)) {
                call->Complete(static_cast<int>(*answer));
                return;
            }
        }
        auto* dialog = new FormatDriveDialog(AssessDrive(r.drive), platform_detail::OwnerWidget(r.owner));
        dialog->setWindowModality(Qt::NonModal);
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, call] {
            call->Complete(static_cast<int>(dialog->Answer()));
            dialog->deleteLater();
        });
        QObject::connect(dialog, &QObject::destroyed, [call] { call->Complete(static_cast<int>(SHFMT_CANCEL)); });
        QPointer<FormatDriveDialog> guard(dialog);
        call->cancel = [guard] {
            if (!guard) return;
            guard->disconnect();
            guard->hide();
            guard->deleteLater();
        };
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    });
    return static_cast<DWORD>(answer);
}
