// Handing calls to the GUI thread, and waiting for them without ever making the GUI
// thread wait: a worker released meanwhile unwinds instead of waiting on.
#include <runtime/GuiThread.h>

#include "ThreadControl.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <exception>

namespace platform_detail {

namespace {

std::mutex gReporterMutex;
std::function<void(std::string)> gReporter;

// Runs a posted function; an exception must not cross the toolkit's event dispatch.
void RunReporting(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ThreadAbandoned&) {
        // Only a released worker throws this, and it never reaches the GUI thread.
    } catch (const std::exception& e) {
        Report(e.what());
    } catch (...) {
        Report(kUnknownError);
    }
}

void CancelCall(GuiCall& call) {
    std::function<void()> cancel;
    {
        std::lock_guard lock(call.mutex);
        if (call.done) return;
        cancel = std::move(call.cancel);
        call.cancel = nullptr;
    }
    if (cancel) cancel();
}

}  // namespace

const char* const kUnknownError = "Erreur inattendue dans une tâche de fond.";

void Report(const std::string& message) {
    std::function<void(std::string)> reporter;
    {
        std::lock_guard lock(gReporterMutex);
        reporter = gReporter;
    }
    if (reporter) reporter(message);
    else std::fprintf(stderr, "%s\n", message.c_str());
}

void SetUnhandledExceptionReporter(std::function<void(std::string)> reporter) {
    std::lock_guard lock(gReporterMutex);
    gReporter = std::move(reporter);
}

bool OnGuiThread() {
    auto* app = QCoreApplication::instance();
    // Without an application there is no GUI: every thread may do its own calls.
    return !app || QThread::currentThread() == app->thread();
}

void PostToGui(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        RunReporting(fn);
        return;
    }
    QMetaObject::invokeMethod(app, [fn = std::move(fn)] { RunReporting(fn); }, Qt::QueuedConnection);
}

void GuiCall::Complete(int value) {
    std::function<void()> w;
    {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        result = value;
        w = wake;
    }
    if (w) w();
}

bool GuiCall::Done() {
    std::lock_guard lock(mutex);
    return done;
}

int CallOnGui(const std::function<void(std::shared_ptr<GuiCall>)>& start) {
    auto call = std::make_shared<GuiCall>();
    if (OnGuiThread()) {
        auto loop = std::make_shared<QEventLoop>();
        call->wake = [loop] {
            QMetaObject::invokeMethod(loop.get(), [l = loop.get()] { l->quit(); }, Qt::QueuedConnection);
        };
        start(call);
        if (!call->Done()) loop->exec();
        std::lock_guard lock(call->mutex);
        call->wake = nullptr;
        return call->result;
    }

    const bool isWorker = CurrentControl() != nullptr;
    // Another thread than a worker waits the same way, but cannot be released.
    auto ctl = isWorker ? CurrentControl() : std::make_shared<ThreadControl>();
    if (isWorker) WaitAtCheckPoint(*ctl);
    call->wake = [ctl] {
        { std::lock_guard lock(ctl->m); }
        ctl->cv.notify_all();
    };
    PostToGui([ctl, call, start] {
        {
            std::lock_guard lock(ctl->m);
            // Released before its turn came: the call never runs.
            if (ctl->Abandoned()) return;
            ++ctl->guiBusy;
        }
        struct Leave {
            ThreadControl& c;
            ~Leave() {
                { std::lock_guard lock(c.m); --c.guiBusy; }
                c.cv.notify_all();
            }
        } leave{*ctl};
        try {
            start(call);
        } catch (...) {
            call->Complete(0);   // the waiting thread goes on; the error is reported
            throw;
        }
    });

    std::unique_lock lock(ctl->m);
    ctl->waitingOnGui = true;
    // The GUI side may still use the caller's data while inside `start`: wait it out.
    ctl->cv.wait(lock, [&] { return (ctl->Abandoned() || call->Done()) && ctl->guiBusy == 0; });
    ctl->waitingOnGui = false;
    if (ctl->Abandoned()) {
        lock.unlock();
        PostToGui([call] { CancelCall(*call); });
        throw ThreadAbandoned{};
    }
    lock.unlock();
    const int result = [&] {
        std::lock_guard l(call->mutex);
        return call->result;
    }();
    if (isWorker) WaitAtCheckPoint(*ctl);
    return result;
}

}  // namespace platform_detail
