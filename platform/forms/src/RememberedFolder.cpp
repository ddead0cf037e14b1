// The remembered folders: read and written on workers, known on the GUI thread.
#include <forms/RememberedFolder.h>

#include <platform/Classes.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

#include <atomic>
#include <mutex>

#include <sys/stat.h>

namespace platform_detail {

struct RememberedFolder::State {
    std::mutex m;
    std::string folder;
    bool loading = false;   // a read was started
    bool chosen = false;    // chosen in this run: a read still under way is stale
};

namespace {

// Reads and writes under way; the writes one at a time, so that the last choice is
// the one kept.
std::atomic<int> gPending{0};
std::mutex gWriteMutex;

// The application's settings file, in the user's configuration directory
// (XDG_CONFIG_HOME), named after its desktop entry; "" without a name. GUI thread.
QString SettingsFile() {
    QString name = QGuiApplication::desktopFileName();
    if (name.isEmpty()) name = QCoreApplication::applicationName();
    if (name.isEmpty()) return {};
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (dir.isEmpty()) return {};
    return dir + u'/' + name + QStringLiteral(".conf");
}

QString Key(const std::string& key) { return QStringLiteral("DernierDossier/") + QString::fromStdString(key); }

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs `work` on a worker of its own, counted as pending until it ends.
void OnWorker(std::function<void()> work) {
    ++gPending;
    TThread* worker = TThread::CreateAnonymousThread([work = std::move(work)] {
        struct Done { ~Done() { --gPending; } } done;
        work();
    });
    try {
        worker->Resume();
    } catch (...) {
        // No thread to be had: the folder is still known for this run, only not kept.
        --gPending;
        worker->Free();
    }
}

}  // namespace

RememberedFolder::RememberedFolder() : state_(std::make_shared<State>()) {}

void RememberedFolder::Load(const std::string& key) {
    {
        std::lock_guard lock(state_->m);
        if (state_->loading || state_->chosen) return;
        state_->loading = true;
    }
    const QString file = SettingsFile();
    if (file.isEmpty()) return;
    OnWorker([state = state_, file, key = Key(key)] {
        const std::string dir = QSettings(file, QSettings::IniFormat).value(key).toByteArray().toStdString();
        // Gone since (a stick taken out, a folder deleted): not offered.
        if (dir.empty() || !IsDirectory(dir)) return;
        std::lock_guard lock(state->m);
        if (!state->chosen) state->folder = dir;
    });
}

std::string RememberedFolder::LastKnown() const {
    std::lock_guard lock(state_->m);
    return state_->folder;
}

void RememberedFolder::Remember(const std::string& key, const std::string& chosenFile) {
    const auto slash = chosenFile.rfind('/');
    if (slash == std::string::npos) return;
    const std::string dir = slash == 0 ? "/" : chosenFile.substr(0, slash);
    {
        std::lock_guard lock(state_->m);
        state_->folder = dir;
        state_->chosen = true;
    }
    const QString file = SettingsFile();
    if (file.isEmpty()) return;
    OnWorker([state = state_, file, key = Key(key)] {
        std::lock_guard writing(gWriteMutex);
        std::string latest;
        {
            std::lock_guard lock(state->m);
            latest = state->folder;
        }
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(key, QByteArray::fromStdString(latest));
        settings.sync();
    });
}

bool FolderAnswers(const std::string& dir, int limitMs) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    // Not counted as pending: the program's end need not wait for a store gone dead.
    TThread* check = TThread::CreateAnonymousThread([answered, dir] {
        struct stat st {};
        ::stat(dir.c_str(), &st);
        *answered = true;
    });
    check->OnTerminate = [waiting](TObject*) {
        if (waiting) waiting->quit();
    };
    try {
        check->Resume();
    } catch (...) {
        check->Free();
        return false;
    }
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (!*answered) loop.exec();
    return *answered;
}

bool RememberedFoldersSettled() { return gPending == 0; }

void WaitForRememberedFolders(int limitMs) {
    QElapsedTimer waited;
    waited.start();
    while (gPending > 0 && waited.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

}  // namespace platform_detail
