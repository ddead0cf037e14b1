// Worker threads and the hand-over of calls to the GUI thread.
//
// Nothing here ever makes the GUI thread wait for a worker: pausing is a flag the
// worker honours at its checkpoints, and releasing a running thread only marks it; the
// worker unwinds by itself and deletes its object on its own thread.
#include <platform/Classes.h>

#include <runtime/GuiThread.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform_detail {

// State shared by a TThread object and its thread; outlives both.
struct ThreadControl {
    std::mutex m;
    std::condition_variable cv;
    TThread* object = nullptr;      // null once the object is deleted
    bool autoStart = false;         // created running: starts from the event loop
    bool started = false;
    bool suspendRequested = false;
    bool terminated = false;
    bool released = false;          // Free()d while running: the thread deletes the object
    bool finished = false;          // Execute has returned
    bool left = false;              // the thread touches the object no more
    bool parked = false;            // waiting at a checkpoint
    std::function<void()> whenGone; // posted to the GUI thread once the thread has left
    bool waitingOnGui = false;      // waiting in CallOnGui
    int guiBusy = 0;                // the GUI thread is inside a call of this thread
    pid_t tid = 0;                  // while the thread runs
    int baseNice = 0;
    TThreadPriority priority = tpNormal;

    bool Abandoned() const { return released; }
};

namespace {

thread_local std::shared_ptr<ThreadControl> tCurrent;
std::atomic<int> gRunning{0};

std::mutex gReporterMutex;
std::function<void(std::string)> gReporter;

void Report(const std::string& message) {
    std::function<void(std::string)> reporter;
    {
        std::lock_guard lock(gReporterMutex);
        reporter = gReporter;
    }
    if (reporter) reporter(message);
    else std::fprintf(stderr, "%s\n", message.c_str());
}

const char* const kUnknownError = "Erreur inattendue dans une tâche de fond.";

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

// Waits while the thread is paused; unwinds it once released. Own thread only.
void WaitAtCheckPoint(ThreadControl& c) {
    std::unique_lock lock(c.m);
    if (c.suspendRequested && !c.Abandoned()) {
        c.parked = true;
        c.cv.wait(lock, [&] { return c.Abandoned() || !c.suspendRequested; });
        c.parked = false;
    }
    if (c.Abandoned()) throw ThreadAbandoned{};
}

int NiceOffset(TThreadPriority p) {
    switch (p) {
    case tpIdle: return 19;
    case tpLowest: return 4;
    case tpLower: return 2;
    case tpNormal: return 0;
    case tpHigher: return -2;
    case tpHighest: return -4;
    case tpTimeCritical: return -10;
    }
    return 0;
}

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;

int IoPriority(TThreadPriority p) {
    switch (p) {
    case tpIdle: return kIoprioClassIdle << kIoprioClassShift;
    case tpLowest: return (kIoprioClassBestEffort << kIoprioClassShift) | 7;
    case tpLower: return (kIoprioClassBestEffort << kIoprioClassShift) | 6;
    default: return 0;   // no class: follows the nice value
    }
}

// Best effort: raising a thread's priority again needs a privilege the program lacks.
void ApplyPriority(const ThreadControl& c) {
    if (c.tid == 0) return;
    const int nice = std::clamp(c.baseNice + NiceOffset(c.priority), -20, 19);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(c.tid), nice);
#ifdef SYS_ioprio_set
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(c.tid), IoPriority(c.priority));
#endif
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

// The layer's access to TThread's insides.
struct ThreadAccess {
    static ThreadControl& Control(const TThread& t) { return *t.control_; }
    static void Execute(TThread& t) { t.Execute(); }
    static void Synchronize(TThread& t, const std::function<void()>& fn) { t.Synchronize(fn); }

    static void Launch(const std::shared_ptr<ThreadControl>& ctl) {   // with ctl->m held
        TThread* self = ctl->object;
        ctl->started = true;
        ++gRunning;
        try {
            std::thread(&ThreadAccess::Main, ctl, self).detach();
        } catch (const std::system_error& e) {
            ctl->started = false;
            --gRunning;
            throw Exception(std::string("Impossible de démarrer une tâche de fond : ") + e.what());
        }
    }

    static void Main(std::shared_ptr<ThreadControl> ctl, TThread* self) {
        tCurrent = ctl;
        {
            std::lock_guard lock(ctl->m);
            ctl->tid = static_cast<pid_t>(::syscall(SYS_gettid));
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, 0);
            ctl->baseNice = errno == 0 ? nice : 0;
            ApplyPriority(*ctl);
        }
        const auto reportFailure = [&](const std::string& message) {
            bool abandoned;
            {
                std::lock_guard lock(ctl->m);
                abandoned = ctl->Abandoned();
            }
            // A released thread takes no further visible step.
            if (!abandoned) PostToGui([message] { Report(message); });
        };
        try {
            WaitAtCheckPoint(*ctl);
            Execute(*self);
        } catch (const ThreadAbandoned&) {
        } catch (const std::exception& e) {
            reportFailure(e.what());
        } catch (...) {
            reportFailure(kUnknownError);
        }
        {
            std::lock_guard lock(ctl->m);
            ctl->finished = true;
        }
        try {
            Synchronize(*self, [self] {
                if (self->OnTerminate) self->OnTerminate(self);
            });
        } catch (const ThreadAbandoned&) {
        } catch (const std::exception& e) {
            reportFailure(e.what());
        } catch (...) {
            reportFailure(kUnknownError);
        }
        bool deleteObject;
        {
            std::lock_guard lock(ctl->m);
            deleteObject = ctl->released || self->FreeOnTerminate;
            ctl->left = true;
            ctl->tid = 0;
        }
        ctl->cv.notify_all();
        if (deleteObject) delete self;
        std::function<void()> gone;
        {
            std::lock_guard lock(ctl->m);
            gone = std::move(ctl->whenGone);
            ctl->whenGone = nullptr;
        }
        if (gone) PostToGui(std::move(gone));
        tCurrent.reset();
        --gRunning;
    }
};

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

    const bool isWorker = tCurrent != nullptr;
    // Another thread than a worker waits the same way, but cannot be released.
    auto ctl = isWorker ? tCurrent : std::make_shared<ThreadControl>();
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

bool AnyThreadRunning() { return gRunning.load() > 0; }

void SetUnhandledExceptionReporter(std::function<void(std::string)> reporter) {
    std::lock_guard lock(gReporterMutex);
    gReporter = std::move(reporter);
}

void CurrentThreadCheckPoint() {
    if (tCurrent) WaitAtCheckPoint(*tCurrent);
}

ThreadStage StageOf(const TThread& thread) {
    ThreadControl& c = ThreadAccess::Control(thread);
    std::lock_guard lock(c.m);
    if (!c.started) return ThreadStage::NotStarted;
    if (c.left) return ThreadStage::Ended;
    if (c.parked) return ThreadStage::Paused;
    if (c.waitingOnGui) return ThreadStage::WaitingOnGui;
    return ThreadStage::Running;
}

}  // namespace platform_detail

using platform_detail::ThreadAccess;
using platform_detail::ThreadControl;
using platform_detail::tCurrent;

TThread::TThread(bool createSuspended) : control_(std::make_shared<ThreadControl>()) {
    control_->object = this;
    if (!createSuspended) {
        // Execute may only run once the derived object is complete, so the thread starts
        // from the event loop; without one it would start inside this constructor.
        if (!QCoreApplication::instance())
            throw std::logic_error("TThread créé en marche sans application : créez-le suspendu puis appelez Resume.");
        control_->autoStart = true;
        platform_detail::PostToGui([ctl = control_] {
            std::lock_guard lock(ctl->m);
            if (ctl->object && !ctl->started) ThreadAccess::Launch(ctl);
        });
    }
}

TThread::~TThread() {
    auto ctl = control_;
    std::lock_guard lock(ctl->m);
    ctl->object = nullptr;
    // Deleted instead of released while its thread runs: the derived object is already
    // gone under Execute. A programming error, refused loudly as std::thread does.
    if (ctl->started && !ctl->left && tCurrent != ctl && !ctl->released) {
        std::fprintf(stderr, "TThread détruit alors que sa tâche tourne : utilisez Free().\n");
        std::terminate();
    }
}

void TThread::Resume() {
    {
        std::lock_guard lock(control_->m);
        control_->suspendRequested = false;
        if (!control_->started && !control_->Abandoned()) ThreadAccess::Launch(control_);
    }
    control_->cv.notify_all();
}

void TThread::Suspend() {
    std::lock_guard lock(control_->m);
    if (control_->started && !control_->finished) control_->suspendRequested = true;
}

void TThread::Terminate() {
    std::lock_guard lock(control_->m);
    control_->terminated = true;
}

bool TThread::Suspended() const {
    std::lock_guard lock(control_->m);
    if (!control_->started) return !control_->autoStart;
    return control_->suspendRequested;
}

bool TThread::Finished() const {
    std::lock_guard lock(control_->m);
    return control_->finished;
}

bool TThread::Terminated() const {
    std::lock_guard lock(control_->m);
    return control_->terminated || control_->Abandoned();
}

void TThread::Free() { Free(nullptr); }

void TThread::Free(std::function<void()> whenGone) {
    auto ctl = control_;
    bool deleteNow;
    {
        std::lock_guard lock(ctl->m);
        deleteNow = !ctl->started || ctl->left;
        if (!deleteNow) {
            ctl->released = true;
            ctl->whenGone = std::move(whenGone);
        }
    }
    if (deleteNow) {
        delete this;
        if (whenGone) platform_detail::PostToGui(std::move(whenGone));
        return;
    }
    ctl->cv.notify_all();
}

namespace {

class AnonymousThread : public TThread {
public:
    explicit AnonymousThread(std::function<void()> proc) : TThread(true), proc_(std::move(proc)) {
        FreeOnTerminate = true;
    }

protected:
    void Execute() override { proc_(); }

private:
    std::function<void()> proc_;
};

}  // namespace

TThread* TThread::CreateAnonymousThread(std::function<void()> proc) { return new AnonymousThread(std::move(proc)); }

void TThread::SetPriority(TThreadPriority p) {
    priority_ = p;
    std::lock_guard lock(control_->m);
    control_->priority = p;
    platform_detail::ApplyPriority(*control_);
}

bool platform_detail::CurrentThreadAbandoned() {
    if (!tCurrent) return false;
    std::lock_guard lock(tCurrent->m);
    return tCurrent->Abandoned();
}

void TThread::Synchronize(const std::function<void()>& method) {
    if (platform_detail::OnGuiThread()) {
        method();
        return;
    }
    std::exception_ptr error;
    platform_detail::CallOnGui([&](std::shared_ptr<platform_detail::GuiCall> call) {
        try {
            method();
        } catch (...) {
            // Raised again in the calling thread, as if the method had run there.
            error = std::current_exception();
        }
        call->Complete(0);
    });
    if (error) std::rethrow_exception(error);
}

void TThread::Queue(std::function<void()> method) {
    if (platform_detail::OnGuiThread()) {
        method();
        return;
    }
    platform_detail::PostToGui([ctl = control_, method = std::move(method)] {
        {
            std::lock_guard lock(ctl->m);
            // Released or deleted: the split, or whatever it was, is over. Only the GUI
            // thread releases the object, and its thread deletes it only after a later
            // Synchronize, so what is checked here holds for the whole call.
            if (!ctl->object || ctl->Abandoned()) return;
        }
        method();
    });
}

void TThread::CheckPoint() {
    if (tCurrent == control_) platform_detail::WaitAtCheckPoint(*control_);
}
