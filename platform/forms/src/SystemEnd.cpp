// Signals and the session's end, handed to the event loop through a pipe (the handler
// does nothing else: nothing more is safe in a signal handler).
#include <forms/SystemEnd.h>

#include <platform/Forms.h>

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

int gPipe[2] = {-1, -1};
QSocketNotifier* gNotifier = nullptr;
struct sigaction gBefore[std::size(kEndSignals)];
bool gWatching = false;

extern "C" void OnEndSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds enough to end the program.
    [[maybe_unused]] const ssize_t written = write(gPipe[1], &byte, 1);
    errno = saved;
}

void ReadSignals() {
    unsigned char byte;
    while (read(gPipe[0], &byte, 1) == 1)
        if (Application) Application->EndBySystem(byte);
}

}  // namespace

void platform_detail::WatchSystemEnd() {
    if (gWatching || !qApp) return;
    if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (!gNotifier) {
        gNotifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, qApp);
        QObject::connect(gNotifier, &QSocketNotifier::activated, [] { ReadSignals(); });
#if QT_CONFIG(sessionmanager)
        // At a logout the display may go before any signal comes: the end starts as soon
        // as the session manager has its answer (the loop must not end inside it).
        QObject::connect(qApp, &QGuiApplication::commitDataRequest, [](QSessionManager&) {
            QTimer::singleShot(0, [] {
                if (Application) Application->EndBySystem(0);
            });
        });
        // A session saved for later must not start the program again mid-split.
        QObject::connect(qApp, &QGuiApplication::saveStateRequest,
                         [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
#endif
    }
    gNotifier->setEnabled(true);
    struct sigaction handler {};
    handler.sa_handler = OnEndSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
        sigaction(kEndSignals[i], nullptr, &gBefore[i]);
        // Ignored by whoever started the program (nohup): it stays so.
        if (gBefore[i].sa_handler == SIG_IGN) continue;
        sigaction(kEndSignals[i], &handler, nullptr);
    }
    gWatching = true;
}

void platform_detail::StopWatchingSystemEnd() {
    if (!gWatching) return;
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) sigaction(kEndSignals[i], &gBefore[i], nullptr);
    if (gNotifier) gNotifier->setEnabled(false);
    gWatching = false;
}

void platform_detail::LetGoOfConnections() {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        // Connected sockets only: a bound one (the drive's writer lock) is no connection.
        sockaddr_storage peer {};
        socklen_t size = sizeof peer;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(fds);
}

void platform_detail::DieOf(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}
