// SHFormatDrive: the desktop's format tool when there is one (GNOME Disks), else our own
// format dialog; a drive that must not be formatted gets a dialog that says why.
#include "platform/Drives.h"
#include "platform/Hooks.h"
#include "platform/WinApi.h"

#include "GuiThread.h"
#include "HookSlot.h"
#include "LayerDialogs.h"
#include "QtText.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>
#include <thread>

using platform_detail::Q;
using platform_detail::S;

namespace {

platform_detail::HookSlot<FormatHook> gHook;

platform_detail::FormatAssessment AssessDrive(UINT drive) {
    const Drive* d = drive < 26 ? DriveTable::Find(static_cast<char>('a' + drive)) : nullptr;
    return platform_detail::AssessFormat(drive, d);
}

QLabel* AddLabel(QWidget* parent, QLayout* layout, const char* name, const std::string& text) {
    auto* label = new QLabel(Q(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    layout->addWidget(label);
    return label;
}

}  // namespace

namespace platform_detail {

// ---------------------------------------------------------------- a drive that cannot be formatted

FormatDriveDialog::FormatDriveDialog(const FormatAssessment& what, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("FormatDriveDialog"));
    setWindowTitle(Q(what.title));
    auto* layout = new QVBoxLayout(this);
    AddLabel(this, layout, "drive", what.driveText);
    AddLabel(this, layout, "erase", what.eraseText);
    AddLabel(this, layout, "reason", what.reasonText);
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

DWORD FormatDriveDialog::Answer() const {
    return result() == QDialog::Accepted ? SHFMT_NOFORMAT : SHFMT_CANCEL;
}

// ---------------------------------------------------------------- the format dialog

FormatMediumDialog::FormatMediumDialog(const FormatAssessment& what, UINT drive, UINT options, QWidget* parent)
    : QDialog(parent), what_(what), drive_(drive) {
    setObjectName(QStringLiteral("FormatMediumDialog"));
    setWindowTitle(Q(what.title));
    auto* layout = new QVBoxLayout(this);
    // The volume too when it is not the drive's device itself (a stick's partition).
    const bool named = what.driveText.find("(" + what.device + ")") != std::string::npos;
    AddLabel(this, layout, "drive", named ? what.driveText : what.driveText + " — " + what.device);

    auto* form = new QFormLayout;
    auto* capacity = new QComboBox(this);
    capacity->setObjectName(QStringLiteral("capacity"));
    capacity->addItem(Q(CapacityText(what.bytes)));
    form->addRow(QStringLiteral("&Capacité :"), capacity);
    auto* fileSystem = new QComboBox(this);
    fileSystem->setObjectName(QStringLiteral("fileSystem"));
    // FAT for the disks to be read anywhere; ext2 for Linux alone.
    fileSystem->addItem(QStringLiteral("FAT"), static_cast<int>(FileSystem::Fat));
    fileSystem->addItem(QStringLiteral("ext2"), static_cast<int>(FileSystem::Ext2));
    form->addRow(QStringLiteral("&Système de fichiers :"), fileSystem);
    auto* label = new QLineEdit(this);
    label->setObjectName(QStringLiteral("label"));
    label->setMaxLength(11);
    label->setText(Q(FatLabel(what.label)));
    form->addRow(QStringLiteral("&Nom de volume :"), label);
    layout->addLayout(form);
    connect(fileSystem, qOverload<int>(&QComboBox::currentIndexChanged), label, [label, fileSystem] {
        label->setMaxLength(fileSystem->currentData().toInt() == static_cast<int>(FileSystem::Fat) ? 11 : 16);
    });

    auto* group = new QGroupBox(QStringLiteral("Options de formatage"), this);
    auto* groupLayout = new QVBoxLayout(group);
    auto* quick = new QCheckBox(QStringLiteral("Formatage &rapide"), group);
    quick->setObjectName(QStringLiteral("quick"));
    quick->setChecked((options & SHFMT_OPT_FULL) == 0);
    groupLayout->addWidget(quick);
    layout->addWidget(group);

    AddLabel(this, layout, "erase",
             "Attention : tous les fichiers du disque de l'unité " + what.name + " seront définitivement effacés.");
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, 1000);
    progress->setValue(0);
    progress->setTextVisible(false);
    layout->addWidget(progress);
    AddLabel(this, layout, "status", "");

    auto* buttons = new QDialogButtonBox(this);
    auto* start = buttons->addButton(QStringLiteral("&Démarrer"), QDialogButtonBox::ActionRole);
    start->setObjectName(QStringLiteral("start"));
    auto* close = buttons->addButton(QStringLiteral("&Fermer"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close"));
    start->setDefault(true);
    connect(start, &QPushButton::clicked, this, [this] { Start(); });
    connect(close, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
    layout->addWidget(buttons);
}

void FormatMediumDialog::SetBusy(bool busy) {
    running_ = busy;
    for (const char* name : {"fileSystem", "label", "quick", "start", "close"})
        if (auto* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setEnabled(!busy);
}

void FormatMediumDialog::Start() {
    if (running_) return;
    FormatOrder order;
    order.drive = drive_;
    order.device = what_.device;
    order.fileSystem = static_cast<FileSystem>(findChild<QComboBox*>(QStringLiteral("fileSystem"))->currentData().toInt());
    order.label = S(findChild<QLineEdit*>(QStringLiteral("label"))->text());
    order.quick = findChild<QCheckBox*>(QStringLiteral("quick"))->isChecked();
    SetBusy(true);
    auto* progress = findChild<QProgressBar*>(QStringLiteral("progress"));
    if (order.quick) progress->setRange(0, 0);   // no measure of a quick format: just busy
    else progress->setRange(0, 1000);
    progress->setValue(0);
    findChild<QLabel*>(QStringLiteral("status"))->setText(QStringLiteral("Formatage en cours..."));

    // Formatting takes long: on a thread of its own, reporting back through the event loop.
    // A dialog taken away meanwhile gets nothing.
    QPointer<FormatMediumDialog> guard(this);
    std::thread([order, guard] {
        const FormatOutcome outcome = FormatVolume(order, [guard](int permille) {
            PostToGui([guard, permille] {
                if (guard)
                    if (auto* bar = guard->findChild<QProgressBar*>(QStringLiteral("progress"))) bar->setValue(permille);
            });
        });
        PostToGui([guard, outcome] {
            if (guard) guard->Finish(outcome);
        });
    }).detach();
}

void FormatMediumDialog::Finish(const FormatOutcome& outcome) {
    SetBusy(false);
    auto* progress = findChild<QProgressBar*>(QStringLiteral("progress"));
    progress->setRange(0, 1000);
    progress->setValue(outcome.status == FormatOutcome::Formatted ? 1000 : 0);
    findChild<QLabel*>(QStringLiteral("status"))->setText(Q(outcome.message));
    switch (outcome.status) {
    case FormatOutcome::Formatted: answer_ = 0; break;
    case FormatOutcome::Failed: answer_ = SHFMT_ERROR; break;
    case FormatOutcome::Refused: answer_ = SHFMT_NOFORMAT; break;
    }
}

// A format under way is not left half done: the dialog stays until it ends.
void FormatMediumDialog::reject() {
    if (!running_) QDialog::reject();
}

void FormatMediumDialog::closeEvent(QCloseEvent* event) {
    if (running_) event->ignore();
    else QDialog::closeEvent(event);
}

}  // namespace platform_detail

void SetFormatHook(FormatHook hook) {
    gHook.Set(std::move(hook));
}

namespace {

using platform_detail::FormatAssessment;
using platform_detail::GuiCall;

// GNOME Disks' format window for the device. It says nothing of what the user did: the
// device's first bytes before and after tell whether a new file system was written
// (0), or not (SHFMT_CANCEL, also when they cannot be read).
void StartDesktopFormatter(const std::string& program, const FormatAssessment& a, std::shared_ptr<GuiCall> call) {
    const auto before = platform_detail::Fingerprint(a.device);
    auto* process = new QProcess(qApp);
    process->setProgram(Q(program));
    process->setArguments({QStringLiteral("--block-device"), Q(a.device), QStringLiteral("--format-device")});
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    const std::string device = a.device;
    QObject::connect(process, &QProcess::finished, process, [process, call, before, device] {
        const auto after = platform_detail::Fingerprint(device);
        call->Complete(static_cast<int>(before && after && *before != *after ? 0 : SHFMT_CANCEL));
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, call](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart) return;
        call->Complete(static_cast<int>(SHFMT_ERROR));
        process->deleteLater();
    });
    // A released worker stops waiting; the user's window stays until they close it.
    call->cancel = [] {};
    process->start();
}

// Our own dialogs, on the GUI thread; from a worker they leave the windows usable, as
// its message boxes do.
void ShowDialog(QDialog* dialog, bool fromWorker, std::shared_ptr<GuiCall> call,
                std::function<DWORD(QDialog*)> answer) {
    dialog->setWindowModality(fromWorker ? Qt::NonModal : Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, call, answer] {
        call->Complete(static_cast<int>(answer(dialog)));
        dialog->deleteLater();
    });
    QObject::connect(dialog, &QObject::destroyed, [call] { call->Complete(static_cast<int>(SHFMT_CANCEL)); });
    QPointer<QDialog> guard(dialog);
    call->cancel = [guard] {
        if (!guard) return;
        guard->disconnect();
        guard->hide();
        guard->deleteLater();
    };
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace

DWORD SHFormatDrive(HWND owner, UINT drive, UINT fmtID, UINT options) {
    using namespace platform_detail;
    const FormatRequest r{owner, drive, fmtID, options};
    const bool fromWorker = !OnGuiThread();
    // On the GUI thread CallOnGui runs a local event loop: the windows keep being drawn
    // while the dialog or the desktop's tool is up.
    const int answer = CallOnGui([r, fromWorker](std::shared_ptr<GuiCall> call) {
        if (const auto hook = gHook.Get()) {
            if (const auto answer = hook(r)) {
                call->Complete(static_cast<int>(*answer));
                return;
            }
        }
        const FormatAssessment a = AssessDrive(r.drive);
        QWidget* parent = OwnerWidget(r.owner);
        if (a.verdict != FormatVerdict::Formattable) {
            ShowDialog(new FormatDriveDialog(a, parent), fromWorker, call,
                       [](QDialog* d) { return static_cast<FormatDriveDialog*>(d)->Answer(); });
        } else if (const std::string tool = DesktopFormatter(); !tool.empty()) {
            StartDesktopFormatter(tool, a, call);
        } else {
            ShowDialog(new FormatMediumDialog(a, r.drive, r.options, parent), fromWorker, call,
                       [](QDialog* d) { return static_cast<FormatMediumDialog*>(d)->Answer(); });
        }
    });
    return static_cast<DWORD>(answer);
}
