// The application object and the start of the toolkit.
#include <platform/Forms.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <runtime/GuiThread.h>
#include <runtime/OwnedThreads.h>
#include <runtime/QtText.h>
#include <storage/DriveTable.h>

#include "AskWhile.h"
#include "Desktop.h"
#include "DriveWatch.h"
#include "FormatDialogs.h"

#include <forms/RememberedFolder.h>
#include <forms/SystemEnd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QThread>
#include <QTranslator>
#include <QWidget>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using platform_detail::Q;
using platform_detail::S;

namespace {
// How long the end waits for the last chosen folder to reach the settings.
constexpr int RememberedFolderLimitMs = 2000;
}  // namespace

TApplication* Application = nullptr;

namespace {
std::string WaitingDisksText(char letter, const std::vector<std::string>& devices) {
    std::string list;
    for (const std::string& d : devices) list += (list.empty() ? "" : ", ") + d;
    const std::string drive = std::string(1, letter) + ":";
    // One disk, but several drives whose disk went: it could be any of theirs.
    if (devices.size() == 1)
        return "Un disque amovible vient d'être branché (" + list + "), mais plusieurs unités ont perdu le leur : "
               "l'unité " + drive + " ne peut savoir s'il lui revient.\nBranchez-le à la place de celui de l'unité " +
               drive + ", puis choisissez OK quand le disque est redemandé.";
    return "Plusieurs disques amovibles viennent d'être branchés (" + list + ") : l'unité " + drive +
           " ne peut savoir lequel prendre.\nLaissez branché seulement celui à utiliser, puis choisissez OK quand le "
           "disque est redemandé.";
}
}  // namespace

void InitPlatform(int& argc, char** argv) {
    if (!qApp) {
        static int qtArgc = 1;
        static char* qtArgv[] = {argv[0], nullptr};
        // The toolkit sees no argument of the program: they belong to ParamStr.
        new QApplication(qtArgc, qtArgv);
    }
    QApplication::setQuitOnLastWindowClosed(false);
    // The program speaks French whatever the locale: so do Qt's own dialogs and menus.
    static QTranslator* qtTexts = nullptr;
    if (!qtTexts) {
        qtTexts = new QTranslator(qApp);
        if (qtTexts->load(QStringLiteral("qtbase_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(qtTexts);
    }
    SetCommandLine(argc, argv);
    // A limit on the size of a file (ulimit -f) then ends a write as a full medium does,
    // instead of killing the program mid-piece.
    std::signal(SIGXFSZ, SIG_IGN);
    // Paths such as "a:\x" name files on the drives of the drive table.
    storage::UseDriveTableForPaths();
    // A stick unplugged while two others came in: which one takes its drive is the
    // user's to show, by leaving only that one plugged.
    storage::DriveTable::SetWaitingNotice([](char letter, const std::vector<std::string>& devices) {
        MessageBoxA(nullptr, WaitingDisksText(letter, devices).c_str(), "Découpage", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
    });
    if (!Application) Application = new TApplication;
    platform_detail::SetUnhandledExceptionReporter([](const std::string& message) {
        if (Application) Application->ShowException(Exception(message));
    });
}

TApplication::TApplication()
    : TComponent(nullptr),
      Title([this] { return title_; },
            [this](const AnsiString& t) {
                title_ = t;
                QCoreApplication::setApplicationName(Q(t));
            }),
      DesktopName([] { return S(QGuiApplication::desktopFileName()); },
                  [](const AnsiString& name) { QGuiApplication::setDesktopFileName(Q(name)); }) {}

TApplication::~TApplication() = default;

void TApplication::Initialize() {}

void TApplication::FormCreated(TForm* form) {
    if (!mainForm_) mainForm_ = form;
}

void TApplication::FormDestroyed(TForm* form) {
    if (mainForm_ == form) mainForm_ = nullptr;
}

void TApplication::Run() {
    if (!mainForm_ || terminated_) return;
    platform_detail::WatchSystemEnd();
    mainForm_->Show();
    QApplication::exec();
    const bool joined = EndRun();
    if (!joined) {
        // The last resort, for threads stuck on a device or a share that does not answer:
        // they cannot be joined, and nothing waits for them. Such a thread may keep the
        // process alive: it then holds no window and no bus.
        std::fflush(nullptr);
        platform_detail::LetGoOfConnections();
    }
    // The disk is in order: whoever sent the signal learns that it ended the program.
    if (endSignal_ > 0) platform_detail::DieOf(endSignal_);
    if (!joined) _exit(0);
}

bool TApplication::EndRun() {
    endRunning_ = true;
    BeginShutdown();
    if (shuttingDown_ && mainForm_) {
        // The window stays until the disk is in order, and says so (its OnShutdown does);
        // it takes no input meanwhile.
        mainForm_->Show();
        mainForm_->Widget()->setEnabled(false);
    }
    const bool cleanedUp = WaitForCleanUp();
    if (mainForm_) {
        mainForm_->Widget()->hide();
        mainForm_->Widget()->setEnabled(true);
    }
    platform_detail::StopDriveWatch(true);
    platform_detail::StopBusThread();
    if (!cleanedUp) {
        platform_detail::StopDriveWatch(false);
        return false;
    }
    platform_detail::WaitForFormats();
    platform_detail::WaitForRememberedFolders(RememberedFolderLimitMs);
    // What is left was no part of the clean-up: a label read, a look at the drives, a
    // call to the desktop. Each ends soon, unless a device or a share does not answer.
    QElapsedTimer waited;
    waited.start();
    while (platform_detail::OwnedThreadsRunning() > 0 && waited.elapsed() < ShutdownLimitMs)
        platform_detail::ServeEventsFor(50);
    const bool joined = platform_detail::JoinOwnedThreads();
    platform_detail::StopDriveWatch(false);
    return joined;
}

bool TApplication::WaitForCleanUp() {
    // A floppy's release or a remount under way takes what it takes, and the GUI thread
    // keeps serving the threads that work for it; but a store that never answers must not
    // hold the program: the user is asked, and the system's end has a limit.
    QElapsedTimer waited;
    waited.start();
    qint64 nextQuestion = ShutdownPatienceMs;
    const auto giveUp = [this] {
        abandoned_ = true;
        // Gone from the screen at once, whatever the stuck thread does afterwards.
        for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
        QCoreApplication::processEvents();
        return false;
    };
    while (shuttingDown_) {
        if (quitNow_) return giveUp();
        if (endedBySystem_) {
            if (waited.elapsed() >= ShutdownLimitMs) return giveUp();
        } else if (waited.elapsed() >= nextQuestion && OnShutdownStalled) {
            const AnsiString question = OnShutdownStalled();
            if (!question.empty()) {
                MessageBoxRequest request;
                request.owner = mainForm_ ? mainForm_->Handle() : nullptr;
                request.text = question;
                request.caption = title_;
                request.type = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
                const int answer = platform_detail::AskWhile(request, [this] { return shuttingDown_ && !endedBySystem_; });
                if (answer == IDYES) return giveUp();
            }
            nextQuestion = waited.elapsed() + ShutdownPatienceMs;
            continue;
        }
        platform_detail::ServeEventsFor(50);
    }
    return true;
}

void TApplication::EndBySystem(int signal) {
    if (endedBySystem_) {
        // Asked again while the program ends: it ends now.
        if (shuttingDown_) quitNow_ = true;
        return;
    }
    endedBySystem_ = true;
    endSignal_ = signal;
    // Already ending: the clean-up under way now has its limit.
    if (shuttingDown_ || endRunning_) return;
    if (mainForm_ && mainForm_->Showing()) mainForm_->Close();
    else Terminate();
}

void TApplication::BeginShutdown() {
    if (!OnShutdown || shuttingDown_) return;
    shuttingDown_ = true;
    CallHandler(OnShutdown, this);
}

void TApplication::EndShutdown() { shuttingDown_ = false; }

void TApplication::Terminate() {
    terminated_ = true;
    // Outside the loop exit() would make the next modal loop return at once.
    if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(); }

bool TApplication::HelpShowTableOfContents() {
    if (!HelpFile.empty() &&
        reinterpret_cast<std::intptr_t>(ShellExecuteA(Handle(), "open", HelpFile.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32)
        return true;
    const AnsiString text = "Le guide de l'utilisateur n'a pas pu être ouvert : « " + HelpFile + " » est introuvable.";
    MessageBoxA(Handle(), text.c_str(), title_.c_str(), MB_OK | MB_ICONWARNING);
    return false;
}

void TApplication::ShowException(const Exception& e) {
    MessageBoxA(Handle(), e.Message.c_str(), title_.c_str(), MB_OK | MB_ICONSTOP);
}

void TApplication::HandleException(const std::exception& e) {
    if (auto* ex = dynamic_cast<const Exception*>(&e)) ShowException(*ex);
    else ShowException(Exception(e.what()));
}

void CallHandler(const TNotifyEvent& handler, TObject* sender) {
    if (!handler) return;
    try {
        handler(sender);
    } catch (const std::exception& e) {
        // As the class library does: show it, and the program goes on.
        if (Application) Application->HandleException(e);
        else std::fprintf(stderr, "%s\n", e.what());
    }
}
