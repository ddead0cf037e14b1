// The format dialogs: our own for a removable medium, and the one that says why a
// drive cannot be formatted.
#include "FormatDialogs.h"

#include "NamedList.h"

#include <platform/Classes.h>

#include <runtime/GuiThread.h>
#include <runtime/QtText.h>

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

#include <atomic>
#include <mutex>

using platform_detail::Q;
using platform_detail::S;
using storage::CapacityText;
using storage::FileSystem;
using storage::FormatOrder;
using storage::FormatVolume;

namespace {

// The object name is what findChild looks for later, as with "status". Plain text keeps a volume
// name or message that contains markup from being rendered as such. The parent owns the label.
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

namespace {
// Formats whose outcome the GUI thread has not taken yet.
std::atomic<int> gFormatsUnderWay{0};
}  // namespace

// The counter is atomic, which is what lets threads other than the GUI thread ask.
bool FormatsUnderWay() { return gFormatsUnderWay > 0; }

// The counter goes down in a function posted to the GUI thread, so this must keep serving events;
// a plain blocking wait would never see it reach zero. The 100 ms limit makes the loop look at the
// counter again even when no event arrives.
void WaitForFormats() {
    if (gFormatsUnderWay == 0) return;
    // Cutting mkfs or the zeroing off would leave a half-formatted disk.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = dynamic_cast<FormatMediumDialog*>(w); dialog && dialog->Running())
            if (auto* status = dialog->findChild<QLabel*>(QStringLiteral("status")))
                status->setText(QStringLiteral("Le programme se fermera dès la fin du formatage."));
    while (gFormatsUnderWay > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
}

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

// Only the OK button accepts. Escape and the window's close button reject the dialog, which counts
// as a cancel.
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
    // With the device /dev/sdb1, a text that already holds "(/dev/sdb1)" is shown as it stands;
    // otherwise " — /dev/sdb1" is added, so the user always sees which device will be erased.
    AddLabel(this, layout, "drive", named ? what.driveText : what.driveText + " — " + what.device);

    auto* form = new QFormLayout;
    auto* capacity = new NamedList(this);
    capacity->setObjectName(QStringLiteral("capacity"));
    capacity->addItem(Q(CapacityText(what.bytes)));
    // Screen readers name a list by what it chooses, not by the value it shows.
    capacity->setAccessibleName(QStringLiteral("Capacité"));
    form->addRow(QStringLiteral("&Capacité :"), capacity);
    auto* fileSystem = new NamedList(this);
    fileSystem->setObjectName(QStringLiteral("fileSystem"));
    fileSystem->setAccessibleName(QStringLiteral("Système de fichiers"));
    // FAT for the disks to be read anywhere; exFAT for large cards and files of 4 GiB
    // or more, where it can be made; ext2 for Linux alone.
    const bool exfat = storage::ExfatAvailable();
    // Each entry carries its FileSystem value as data, and the choice is read back from there. The
    // index would not do: ext2 is entry 2 with exFAT in the list and entry 1 without it.
    fileSystem->addItem(QStringLiteral("FAT"), static_cast<int>(FileSystem::Fat));
    if (exfat) fileSystem->addItem(QStringLiteral("exFAT"), static_cast<int>(FileSystem::Exfat));
    fileSystem->addItem(QStringLiteral("ext2"), static_cast<int>(FileSystem::Ext2));
    fileSystem->setCurrentIndex(fileSystem->findData(static_cast<int>(storage::DefaultFileSystem(what.bytes, exfat))));
    form->addRow(QStringLiteral("&Système de fichiers :"), fileSystem);
    auto* label = new QLineEdit(this);
    label->setObjectName(QStringLiteral("label"));
    label->setAccessibleName(QStringLiteral("Nom de volume"));
    // Longest volume name in characters: 11 for FAT, 15 for exFAT, 16 for ext2. It captures
    // nothing and is copied into the connection below, so it may be used after the constructor has
    // returned.
    const auto maxLength = [](int fs) {
        return fs == static_cast<int>(FileSystem::Fat) ? 11 : fs == static_cast<int>(FileSystem::Exfat) ? 15 : 16;
    };
    const int chosen = fileSystem->currentData().toInt();
    // The limit is set for the preselected file system before the text goes in, so the medium's
    // present name is held to it from the start.
    label->setMaxLength(maxLength(chosen));
    label->setText(Q(storage::LabelFor(static_cast<FileSystem>(chosen), what.label)));
    form->addRow(QStringLiteral("&Nom de volume :"), label);
    layout->addLayout(form);
    // A lower limit also cuts what is already typed: going from ext2 to FAT shortens a name of 16
    // characters to 11. The label is the context object, so the connection ends with it.
    connect(fileSystem, qOverload<int>(&QComboBox::currentIndexChanged), label, [label, fileSystem, maxLength] {
        label->setMaxLength(maxLength(fileSystem->currentData().toInt()));
    });

    auto* group = new QGroupBox(QStringLiteral("Options de formatage"), this);
    auto* groupLayout = new QVBoxLayout(group);
    auto* quick = new QCheckBox(QStringLiteral("Formatage &rapide"), group);
    quick->setObjectName(QStringLiteral("quick"));
    // Quick is preselected unless the caller asked for a full format; the user can still change
    // it.
    quick->setChecked((options & SHFMT_OPT_FULL) == 0);
    groupLayout->addWidget(quick);
    layout->addWidget(group);

    AddLabel(this, layout, "erase",
             "Attention : tous les fichiers du disque de l'unité " + what.name + " seront définitivement effacés.");
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    // The range is in thousandths, the unit in which FormatVolume reports progress.
    progress->setRange(0, 1000);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Progression du formatage"));
    layout->addWidget(progress);
    AddLabel(this, layout, "status", "");

    auto* buttons = new QDialogButtonBox(this);
    auto* start = buttons->addButton(QStringLiteral("&Démarrer"), QDialogButtonBox::ActionRole);
    start->setObjectName(QStringLiteral("start"));
    auto* close = buttons->addButton(QStringLiteral("&Fermer"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close"));
    start->setDefault(true);
    // The action role neither accepts nor rejects the dialog, so it stays open to show the
    // progress and the outcome.
    connect(start, &QPushButton::clicked, this, [this] { Start(); });
    // Closes as accepted whatever happened before; what became of the format is told by Answer(),
    // not by the dialog's result.
    connect(close, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
    layout->addWidget(buttons);
}

// Sets the flag that Start, reject and closeEvent check, together with the controls that go with
// it. The names must match the object names given in the constructor: one that is not found is
// silently passed over.
void FormatMediumDialog::SetBusy(bool busy) {
    running_ = busy;
    for (const char* name : {"fileSystem", "label", "quick", "start", "close"})
        if (auto* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setEnabled(!busy);
}

void FormatMediumDialog::Start() {
    if (running_) return;
    // Everything the worker needs is copied out of the widgets here, on the GUI thread, since
    // widgets must not be touched from another one.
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

    // Formatting takes long: on a worker of its own, reporting back through the event loop.
    // A dialog taken away meanwhile gets nothing.
    QPointer<FormatMediumDialog> guard(this);
    // Counted before the worker starts, so WaitForFormats cannot overlook one that is about to
    // begin. Each count is taken back once: by the posted outcome, or by the handler below when
    // the thread does not start.
    ++gFormatsUnderWay;
    TThread* worker = TThread::CreateAnonymousThread([order, guard] {
        // The worker merely carries the guard along; it is tested inside the posted functions.
        // These run on the GUI thread, where the dialog is destroyed too, so it cannot vanish
        // between the test and the use.
        const FormatOutcome outcome = FormatVolume(order, [guard](int permille) {
            PostToGui([guard, permille] {
                if (guard)
                    if (auto* bar = guard->findChild<QProgressBar*>(QStringLiteral("progress"))) bar->setValue(permille);
            });
        });
        // The count is lowered even when the dialog is gone, otherwise WaitForFormats would wait
        // for ever.
        PostToGui([guard, outcome] {
            --gFormatsUnderWay;
            if (guard) guard->Finish(outcome);
        });
    });
    try {
        worker->Resume();
    } catch (const std::exception& e) {
        // No thread to be had: nothing was touched, and the dialog says so.
        --gFormatsUnderWay;
        worker->Free();
        // Called directly, since this is already the GUI thread; the dialog becomes usable again
        // and its answer is SHFMT_ERROR.
        Finish(FormatOutcome{FormatOutcome::Failed, e.what(), false, {}});
    }
}

void FormatMediumDialog::Finish(const FormatOutcome& outcome) {
    SetBusy(false);
    auto* progress = findChild<QProgressBar*>(QStringLiteral("progress"));
    // A quick format left the range at 0 to 0, which shows a moving bar; a real range stops it.
    // The bar then ends full after success and empty otherwise.
    progress->setRange(0, 1000);
    progress->setValue(outcome.status == FormatOutcome::Formatted ? 1000 : 0);
    findChild<QLabel*>(QStringLiteral("status"))->setText(Q(outcome.message));
    // The controls are enabled again, so several formats may follow one another and the latest
    // outcome replaces the answer: a failure followed by a success ends in 0.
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

// The window's close button arrives here and Escape in reject(), so both have to check for a
// running format.
void FormatMediumDialog::closeEvent(QCloseEvent* event) {
    if (running_) event->ignore();
    else QDialog::closeEvent(event);
}

}  // namespace platform_detail
