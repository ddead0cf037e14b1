// The longest stall of the GUI thread when one drive of MORCELOR_DRIVES is a folder on a
// store that answers slowly or not at all (a dying disk, a share whose server went away):
// at start-up, and in the file dialog whose remembered folder is there. The store is a
// FUSE file system of ours (HungStore.cpp), the program runs in a child process with a
// 5 ms timer on its GUI thread; a child stuck for good is killed at a time limit.
#include "BenchSupport.h"

#include "MorcelFN.h"
#include "Morcelor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr int kSlowMs = 1500;
constexpr int kIdleMs = 3000;        // the window left alone after it shows
constexpr int kDialogMs = 3000;      // the dialog left open
constexpr int kLimitMs = 40000;      // a child still running then is stuck
const char kFolder[] = "disque";     // the store's folder, as HungStore.cpp names it

// ---------------------------------------------------------------- the store

class Store {
public:
    // `delay`: milliseconds, or "hung". With `later`, healthy until SIGUSR1.
    Store(const std::string& dir, const std::string& delay, bool later) : dir_(dir) {
#ifndef MORCELOR_BENCH_STORE
        (void)delay;
        (void)later;
        why_ = "libfuse3 was not found when the bench was built (Debian: libfuse3-dev, fuse3)";
#else
        std::error_code error;
        fs::create_directories(dir_, error);
        int pipeFd[2];
        if (pipe2(pipeFd, O_CLOEXEC) != 0) DieErrno("pipe");
        std::vector<std::string> args{MORCELOR_BENCH_STORE, dir_, delay};
        if (later) args.push_back("--later");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) DieErrno("fork");
        if (pid_ == 0) {
            // Gone with the bench: its mount's waiters are then freed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(pipeFd[1], 1);
            dup2(pipeFd[1], 2);
            execv(argv[0], argv.data());
            std::printf("error: cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        close(pipeFd[1]);
        out_ = pipeFd[0];
        // "ready" once mounted, or why not.
        std::string said;
        const std::int64_t deadline = NowNs() + 10000000000;
        while (said.find("ready\n") == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            const std::int64_t left = deadline - NowNs();
            if (left <= 0 || poll(&p, 1, int(left / 1000000) + 1) == 0) {
                said += " (no answer within 10 s)";
                break;
            }
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buf, static_cast<std::size_t>(n));
        }
        if (said.find("ready\n") != std::string::npos) return;
        while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
        for (std::size_t at; (at = said.find('\n')) != std::string::npos;) said.replace(at, 1, "; ");
        why_ = "the FUSE store could not be mounted on " + dir_ + ": " + (said.empty() ? "no reason given" : said);
#endif
    }

    ~Store() {
        // Detached first, so that nothing new reaches it; the server's end then ends the
        // connection, and every request left unanswered fails at once.
        if (why_.empty()) umount2(dir_.c_str(), MNT_DETACH);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            const std::int64_t giveUp = NowNs() + 3000000000;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (NowNs() > giveUp) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (out_ >= 0) close(out_);
        // Still there if the server died before its unmount.
        umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove(dir_, ignored);
    }

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool Up() const { return why_.empty(); }
    const std::string& Why() const { return why_; }
    pid_t Server() const { return pid_; }
    // The server gone: whatever waits on the store fails at once.
    void Abort() const {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    std::string Folder() const { return dir_ + "/" + kFolder; }

private:
    std::string dir_, why_;
    pid_t pid_ = -1;
    int out_ = -1;
};

// ---------------------------------------------------------------- the children

// child storestart <idle ms>                  start-up, then the window left alone
// child storedialog <server pid> <open ms>    "Parcourir" once the store has failed
// MORCELOR_DRIVES and XDG_CONFIG_HOME come from the runner.
enum class Probe { None, Startup, Dialog };
Probe gProbe = Probe::None;
int gWaitMs = 0;
pid_t gServer = 0;

// A 5 ms timer on the GUI thread from the application's creation on: the longest gap
// between two ticks since Reset(), and a sign of life every 200 ms for the runner, which
// tells from the last one how long a child it kills had been stuck.
class Watch : public QObject {
public:
    Watch() {
        ticker_.setTimerType(Qt::PreciseTimer);
        ticker_.setInterval(5);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { Tick(); });
        ticker_.start();
        last_ = lastSaid_ = NowNs();
        Say("alive_ns=" + std::to_string(last_));
    }

    void Tick() {
        const std::int64_t now = NowNs();
        Note(now);
        if (now - lastSaid_ >= 200000000) {
            lastSaid_ = now;
            Say("alive_ns=" + std::to_string(now));
        }
    }

    void Reset() {
        last_ = NowNs();
        maxGapMs_ = 0;
    }

    double MaxGapMs() {
        Note(NowNs());
        return maxGapMs_;
    }

    static void Say(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && !shown_ && Form1 && object == Form1->Widget()) {
            shown_ = true;
            Say("shown=1");
            if (gProbe == Probe::Startup) QTimer::singleShot(gWaitMs, [this] { End(""); });
            else QTimer::singleShot(500, [this] { FailStore(); });
        }
        return false;
    }

private:
    void Note(std::int64_t now) {
        maxGapMs_ = std::max(maxGapMs_, double(now - last_) / 1e6);
        last_ = now;
    }

    void End(const std::string& more) {
        Say("maxgap_ms=" + Fmt("%.3f", MaxGapMs()) + more);
        std::fflush(nullptr);
        _exit(0);   // not through the program's close: a worker stuck on the store would hold it
    }

    void FailStore() {
        if (kill(gServer, SIGUSR1) != 0) Die("cannot signal the store's server");
        QTimer::singleShot(100, [this] { Browse(); });
    }

    // The "Parcourir" button, with a user who closes the dialog after a while.
    void Browse() {
        Reset();
        CloseDialogLater(gWaitMs);
        Form1->Button1Click(Form1->Button1);
        End(" dialog_dir=" + dialogDir_);
    }

    void CloseDialogLater(int ms) {
        QTimer::singleShot(ms, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return CloseDialogLater(50);
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) dialogDir_ = dialog->directory().absolutePath().toStdString();
            else dialogDir_ = std::string("(") + modal->metaObject()->className() + ")";
            if (auto* box = qobject_cast<QDialog*>(modal)) box->reject();
            else modal->close();
        });
    }

    QTimer ticker_;
    std::int64_t last_ = 0, lastSaid_ = 0;
    double maxGapMs_ = 0;
    bool shown_ = false;
    std::string dialogDir_ = "(none)";
};

void InstallWatch() {
    if (gProbe == Probe::None) return;
    qApp->installEventFilter(new Watch);
}
Q_COREAPP_STARTUP_FUNCTION(InstallWatch)

int RunProgram() {
    static char program[] = "morcelor";
    char* argv[] = {program, nullptr};
    MorcelorMain(1, argv);
    Die("the program ended before its measure");
}

int ChildStoreStart(const std::vector<std::string>& args) {
    gProbe = Probe::Startup;
    gWaitMs = std::atoi(args[0].c_str());
    return RunProgram();
}
BENCH_CHILD("storestart", 1, ChildStoreStart);

int ChildStoreDialog(const std::vector<std::string>& args) {
    gProbe = Probe::Dialog;
    gServer = std::atoi(args[0].c_str());
    gWaitMs = std::atoi(args[1].c_str());
    return RunProgram();
}
BENCH_CHILD("storedialog", 2, ChildStoreDialog);

// ---------------------------------------------------------------- the runs

// Where the program keeps the dialog's last folder: its settings file, named after its
// desktop entry, under XDG_CONFIG_HOME; the key is the form's and the dialog's names.
void RememberFolder(const std::string& configDir, const std::string& folder) {
    QSettings settings(QString::fromStdString(configDir + "/org.example.morcelor.Morcelor.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("DernierDossier/Form1.OpenDialog1"), QByteArray::fromStdString(folder));
    settings.sync();
}

struct Runs {
    std::vector<double> gaps;
    std::string failure;   // a child killed or failed: the row's figure says so
    std::string dialogDir;
    bool elsewhere = false;   // a dialog opened on another folder than the store's
    bool exitHeld = false;    // the child's end waited for the store to go
};

// Up to `runs` children, one per fresh store; the first that fails ends the row.
Runs Measure(const Bench& b, const std::string& delay, bool dialog, int runs, std::string& skipped) {
    Runs out;
    const std::string config = b.work + "/config";
    for (int i = 0; i < runs && out.failure.empty() && skipped.empty(); ++i) {
        Store store(b.work + "/store", delay, dialog);
        if (!store.Up()) {
            skipped = store.Why();
            break;
        }
        fs::remove_all(config);
        fs::create_directories(config);
        RememberFolder(config, store.Folder());
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("MORCELOR_DRIVES", ("a=" + b.work + "/disk;d=" + store.Folder()).c_str(), 1);
        const std::int64_t spawned = NowNs();
        const std::vector<std::string> args =
            dialog ? std::vector<std::string>{b.self, "child", "storedialog", std::to_string(store.Server()), std::to_string(kDialogMs)}
                   : std::vector<std::string>{b.self, "child", "storestart", std::to_string(kIdleMs)};
        const ChildResult r = RunChildWithin(args, kLimitMs, [&store] { store.Abort(); });
        unsetenv("MORCELOR_DRIVES");
        unsetenv("XDG_CONFIG_HOME");
        if (r.killed && r.values.count("maxgap_ms")) {
            // Measured and said, then held in its exit: a thread that waits on a hung FUSE
            // store cannot die until the store answers or goes, whatever the signal.
            out.gaps.push_back(r.Num("maxgap_ms"));
            out.exitHeld = true;
            if (dialog) out.dialogDir = r.values.at("dialog_dir");
            if (dialog && out.dialogDir != store.Folder()) out.elsewhere = true;
        } else if (r.killed) {
            const auto alive = r.values.find("alive_ns");
            const std::int64_t lastSign = alive == r.values.end() ? spawned : std::strtoll(alive->second.c_str(), nullptr, 10);
            out.failure = "stuck: >= " + Fmt("%.1f s", double(r.endedAt - lastSign) / 1e9) + ", killed" +
                          (r.values.count("shown") ? "" : " (window never shown)");
        } else if (r.status != 0 || !r.values.count("maxgap_ms")) {
            out.failure = "failed (status " + std::to_string(r.status) + ")";
        } else {
            out.gaps.push_back(r.Num("maxgap_ms"));
            if (dialog) out.dialogDir = r.values.at("dialog_dir");
            // Opened elsewhere, the dialog may have stayed clear of the store: said in the row.
            if (dialog && out.dialogDir != store.Folder()) out.elsewhere = true;
        }
    }
    return out;
}

void RunStoreStalls(const Bench& b) {
    std::printf("\nGUI thread with drive d: on a store whose lookups take %d ms, or never answer\n"
                "(FUSE), a: on tmpfs:\n",
                kSlowMs);
    std::fflush(stdout);
    const int runs = std::min(b.runs, 3);
    Tmpfs disk(b.work + "/disk", "size=16m");
    std::string skipped;
    const Runs healthyStart = Measure(b, "0", false, runs, skipped);
    const Runs slowStart = Measure(b, std::to_string(kSlowMs), false, runs, skipped);
    const Runs hungStart = Measure(b, "hung", false, runs, skipped);
    const Runs healthyDialog = Measure(b, "0", true, runs, skipped);
    const Runs slowDialog = Measure(b, std::to_string(kSlowMs), true, runs, skipped);
    const Runs hungDialog = Measure(b, "hung", true, runs, skipped);
    if (!skipped.empty()) {
        std::printf("  skipped: %s\n", skipped.c_str());
        std::fflush(stdout);
        return;
    }
    auto figure = [](const Runs& r) {
        if (!r.failure.empty()) return r.failure;
        return Ms(Median(r.gaps)) + (r.elsewhere ? " (opened on " + r.dialogDir + ")" : "") +
               (r.exitHeld ? " (end held)" : "");
    };
    auto verdict = [](const Runs& r) { return Verdict(r.failure.empty() && Median(r.gaps) <= 50); };
    auto healthy = [&](const Runs& r) { return figure(r) + " healthy"; };
    const std::string slow = Fmt("%.0f ms", kSlowMs);
    PrintRows({
        {"longest GUI stall, start-up, store of " + slow + " lookups", figure(slowStart), healthy(healthyStart), "",
         "<= 50 ms", verdict(slowStart)},
        {"longest GUI stall, start-up, hung store", figure(hungStart), "", "", "<= 50 ms", verdict(hungStart)},
        {"longest GUI stall, \"Parcourir\", store of " + slow + " lookups", figure(slowDialog), healthy(healthyDialog),
         "", "<= 50 ms", verdict(slowDialog)},
        {"longest GUI stall, \"Parcourir\", hung store", figure(hungDialog), "", "", "<= 50 ms", verdict(hungDialog)},
    });
    std::printf("  Start-up: from the application's creation (the window's making included) to %.0f s after\n"
                "  the window shows. \"Parcourir\": the store answers at once while the program starts, then\n"
                "  fails; from the click until the dialog, opened on the remembered folder on the store, is\n"
                "  closed after %.0f s. A child still running after %.0f s is killed: the figure is then the\n"
                "  time since its GUI thread last ticked; \"end held\": the child said its figure, then\n"
                "  its exit waited for the hung store to go (a thread waiting on FUSE cannot be killed\n"
                "  before). Healthy: the same store, answering at once.\n"
                "  MORCELOR_BENCH_GDB=1 prints a killed child's GUI thread's stack.\n",
                kIdleMs / 1000.0, kDialogMs / 1000.0, kLimitMs / 1000.0);
    std::fflush(stdout);
}
BENCH_PART("store", 55, RunStoreStalls);

}  // namespace
}  // namespace bench
