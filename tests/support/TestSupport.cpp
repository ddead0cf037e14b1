/*
 * Helpers for waiting on the GUI and for changing what the program finds in its environment.
 * WaitUntil runs the event loop itself, whereas WhenShown only starts a timer and returns, so it
 * needs a loop that runs afterwards.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <memory>

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        // Asked once more, as a worker may have met the condition since the check above.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

std::string FixturePath(const std::string& name) {
    return std::string(MORCELOR_TEST_FIXTURES) + "/" + name;
}

void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act) {
    auto* timer = new QTimer(qApp);
    auto deadline = std::make_shared<QDeadlineTimer>(std::chrono::seconds(20));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, find, act, deadline] {
        QWidget* w = find();
        if (!w && !deadline->hasExpired()) return;
        // Stopped before `act`, which may run a nested event loop where the timer would fire
        // again. After 20 seconds without a window, `act` is never called.
        timer->stop();
        timer->deleteLater();
        if (w) act(w);
    });
    timer->start(5);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::string PathWithout(const std::string& program, const std::string& first) {
    std::string out = first;
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // For "/usr/bin:/bin" (13 characters), `start` goes 0, 9, 14 and the loop ends.
    while (start <= rest.size()) {
        std::size_t end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        const std::string dir = rest.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || ::access((dir + "/" + program).c_str(), X_OK) == 0) continue;
        out += (out.empty() ? "" : ":") + dir;
    }
    return out;
}
