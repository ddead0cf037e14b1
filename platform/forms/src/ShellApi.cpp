// The shell: "open" hands addresses and documents to the desktop's handler, never
// through a command shell; SHFormatDrive opens the desktop's format tool when there is
// one (GNOME Disks), else our own format dialog, and a drive that must not be
// formatted gets a dialog that says why.
#include <platform/ShellApi.h>

#include <platform/Classes.h>

#include <forms/Hooks.h>
#include <runtime/GuiThread.h>
#include <runtime/HookSlot.h>
#include <runtime/QtText.h>
#include <storage/DriveTable.h>

#include "FormatDialogs.h"
#include "OwnerWidget.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>

using platform_detail::Q;

namespace {

// The Win32 results of the call.
constexpr int kOpened = 42;
constexpr int kFileNotFound = 2;
constexpr int kNoAssociation = 31;

HINSTANCE AsInstance(int code) { return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(code)); }

// "mailto:x", "https://x": a scheme of two letters or more ("c:\x" is a path).
bool IsUrl(const QString& s) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]+:"));
    return scheme.match(s).hasMatch();
}

// The local file a path names, when it is there: drive letters resolved (mounting a
// medium through UDisks2 if need be), relative to `dir` when given.
std::optional<QString> LocalFile(const std::string& path, const std::string& dir) {
    const auto resolved = storage::ResolveDrivePath(path);
    if (!resolved) return std::nullopt;
    QString p = Q(*resolved);
    if (QDir::isRelativePath(p) && !dir.empty()) {
        const auto base = storage::ResolveDrivePath(dir);
        if (!base) return std::nullopt;
        p = QDir(Q(*base)).filePath(p);
    }
    const QFileInfo file(p);
    if (!file.exists()) return std::nullopt;
    return file.absoluteFilePath();
}

// Work that may wait on a disk or the bus, on a thread of its own; `then` runs on the
// GUI thread once `work` has returned, which meanwhile goes on painting.
class OffGui : public TThread {
public:
    static void Run(std::function<void()> work, std::function<void()> then) {
        auto* t = new OffGui(std::move(work));
        t->FreeOnTerminate = true;
        t->OnTerminate = [then = std::move(then)](TObject*) { then(); };
        t->Resume();
    }

protected:
    void Execute() override { work_(); }

private:
    explicit OffGui(std::function<void()> work) : TThread(true), work_(std::move(work)) {}
    std::function<void()> work_;
};

// Addresses go to the desktop's handler at once; a document is looked for off the GUI
// thread first (its drive may have to be mounted, its folder may be on a dead share).
void Open(const std::string& operation, const std::string& file, const std::string& dir,
          std::shared_ptr<platform_detail::GuiCall> call) {
    if (!operation.empty() && QString::fromStdString(operation).compare(QLatin1String("open"), Qt::CaseInsensitive) != 0)
        return call->Complete(kNoAssociation);
    if (file.empty()) return call->Complete(kFileNotFound);
    if (IsUrl(Q(file))) {
        const QUrl url(Q(file), QUrl::TolerantMode);
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) {
            Open(operation, url.toLocalFile().toStdString(), "", call);
            return;
        }
        return call->Complete(url.isValid() && QDesktopServices::openUrl(url) ? kOpened : kFileNotFound);
    }
    auto found = std::make_shared<std::optional<QString>>();
    auto gone = std::make_shared<bool>(false);
    call->cancel = [gone] { *gone = true; };
    OffGui::Run([found, file, dir] { *found = LocalFile(file, dir); },
                [found, gone, call] {
                    if (*gone) return;
                    call->cancel = nullptr;
                    call->Complete(*found && QDesktopServices::openUrl(QUrl::fromLocalFile(**found)) ? kOpened
                                                                                                     : kFileNotFound);
                });
}

}  // namespace

platform_detail::HookSlot<ShellHook>& platform_detail::ShellHookSlot() {
    static HookSlot<ShellHook> slot;
    return slot;
}

// The parameters only matter to programs; documents and addresses take none.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int showCmd) {
    const std::string op = operation ? operation : "";
    const std::string f = file ? file : "";
    const std::string params = parameters ? parameters : "";
    const std::string dir = directory ? directory : "";
    // The desktop services belong to the GUI thread; on it, a local event loop waits.
    return AsInstance(platform_detail::CallOnGui([&](std::shared_ptr<platform_detail::GuiCall> call) {
        if (const auto hook = platform_detail::ShellHookSlot().Get())
            if (const auto answer = hook(owner, op, f, params, dir, showCmd)) return call->Complete(*answer);
        Open(op, f, dir, call);
    }));
}

// ---------------------------------------------------------------- SHFormatDrive

namespace {

// The assessment may open the device (a seek on an empty floppy drive, a hang on a dead
// one), and so does the fingerprint a desktop tool's format is judged by: off the GUI thread.
storage::FormatAssessment AssessDrive(UINT drive) {
    const storage::Drive* d = drive < 26 ? storage::DriveTable::Find(static_cast<char>('a' + drive)) : nullptr;
    return storage::AssessFormat(drive, d);
}

}  // namespace

platform_detail::HookSlot<FormatHook>& platform_detail::FormatHookSlot() {
    static HookSlot<FormatHook> slot;
    return slot;
}

namespace {

using storage::FormatAssessment;
using storage::FormatVerdict;
using storage::DesktopFormatter;
using platform_detail::FormatMediumDialog;
using platform_detail::FormatDriveDialog;
using platform_detail::GuiCall;

// Desktop format tools still open.
std::atomic<int> gDesktopFormatters{0};

// GNOME Disks' format window for the device. It says nothing of what the user did: the
// device's first bytes before and after tell whether a new file system was written
// (0), or not (SHFMT_CANCEL, also when they cannot be read).
void StartDesktopFormatter(const std::string& program, const FormatAssessment& a,
                           const std::optional<std::string>& before, std::shared_ptr<GuiCall> call) {
    auto* process = new QProcess(qApp);
    process->setProgram(Q(program));
    process->setArguments({QStringLiteral("--block-device"), Q(a.device), QStringLiteral("--format-device")});
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    const std::string device = a.device;
    ++gDesktopFormatters;
    QObject::connect(process, &QProcess::finished, process, [process, call, before, device] {
        --gDesktopFormatters;
        auto after = std::make_shared<std::optional<std::string>>();
        OffGui::Run([after, device] { *after = storage::Fingerprint(device); }, [call, before, after] {
            call->Complete(static_cast<int>(before && *after && *before != **after ? 0 : SHFMT_CANCEL));
        });
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, call](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart) return;
        --gDesktopFormatters;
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
    // Owned by a window: modal to it, as the system's dialog disables its owner. Without
    // an owner, a worker's dialog leaves the windows usable, as its message boxes do.
    if (dialog->parentWidget()) dialog->setWindowModality(Qt::WindowModal);
    else dialog->setWindowModality(fromWorker ? Qt::NonModal : Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, call, answer] {
        call->Complete(static_cast<int>(answer(dialog)));
        dialog->deleteLater();
    });
    QObject::connect(dialog, &QObject::destroyed, [call] { call->Complete(static_cast<int>(SHFMT_CANCEL)); });
    QPointer<QDialog> guard(dialog);
    call->cancel = [guard] {
        if (!guard) return;
        guard->disconnect();
        // A format under way is never abandoned: its dialog stays until it ends and the
        // user closes it.
        if (auto* medium = dynamic_cast<FormatMediumDialog*>(guard.data()); medium && medium->Running()) {
            QObject::connect(medium, &QDialog::finished, medium, &QObject::deleteLater);
            return;
        }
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
        if (const auto hook = platform_detail::FormatHookSlot().Get()) {
            if (const auto answer = hook(r)) {
                call->Complete(static_cast<int>(*answer));
                return;
            }
        }
        struct Found {
            bool done = false;
            FormatAssessment a;
            std::string tool;
            std::optional<std::string> before;
        };
        auto found = std::make_shared<Found>();
        // A worker released meanwhile no longer waits: nothing is shown then.
        auto gone = std::make_shared<bool>(false);
        call->cancel = [gone] { *gone = true; };
        OffGui::Run(
            [r, found] {
                found->a = AssessDrive(r.drive);
                if (found->a.verdict == FormatVerdict::Formattable) found->tool = DesktopFormatter();
                if (!found->tool.empty()) found->before = storage::Fingerprint(found->a.device);
                found->done = true;
            },
            [r, fromWorker, call, found, gone] {
                if (*gone) return;
                call->cancel = nullptr;
                if (!found->done) {
                    call->Complete(static_cast<int>(SHFMT_ERROR));
                    return;
                }
                const FormatAssessment& a = found->a;
                QWidget* parent = OwnerWidget(r.owner);
                if (a.verdict != FormatVerdict::Formattable) {
                    ShowDialog(new FormatDriveDialog(a, parent), fromWorker, call,
                               [](QDialog* d) { return static_cast<FormatDriveDialog*>(d)->Answer(); });
                } else if (!found->tool.empty()) {
                    StartDesktopFormatter(found->tool, a, found->before, call);
                } else {
                    ShowDialog(new FormatMediumDialog(a, r.drive, r.options, parent), fromWorker, call,
                               [](QDialog* d) { return static_cast<FormatMediumDialog*>(d)->Answer(); });
                }
            });
    });
    return static_cast<DWORD>(answer);
}

void SHFormatDriveWait() {
    while (gDesktopFormatters > 0 || platform_detail::FormatsUnderWay())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
