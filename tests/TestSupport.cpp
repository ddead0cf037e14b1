/*
 * Lets tests wait for conditions and widgets by polling while Qt's event loop runs, and builds
 * fixture paths.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <memory>

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        // One last look, in case the condition came true just as the time ran out.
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
        // Keeps polling until the widget or the deadline comes; past the deadline the timer goes
        // and act is not called.
        if (!w && !deadline->hasExpired()) return;
        timer->stop();
        timer->deleteLater();
        if (w) act(w);
    });
    timer->start(5);
}
