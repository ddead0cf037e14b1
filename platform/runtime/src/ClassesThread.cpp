// Worker threads: starting, pausing at checkpoints, releasing, and their end.
//
// Nothing here ever makes the GUI thread wait for a worker: pausing is a flag the
// worker honours at its checkpoints, and releasing a running thread only marks it; the
// worker unwinds by itself and deletes its object on its own thread. The thread itself
// is owned (OwnedThreads.cpp): the program's end joins it. The hand-over of
// calls to the GUI thread is in GuiThread.cpp, priorities in ClassesThreadPriority.cpp.
#include <platform/Classes.h>

#include <runtime/GuiThread.h>
#include <runtime/OwnedThreads.h>

#include "ThreadControl.h"

#include <QCoreApplication>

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

namespace {

thread_local std::shared_ptr<ThreadControl> tCurrent;
std::atomic<int> gRunning{0};

}  // namespace

std::shared_ptr<ThreadControl>& CurrentControl() { return tCurrent; }

void WaitAtCheckPoint(ThreadControl& c) {
    std::unique_lock lock(c.m);
    if (c.suspendRequested && !c.Abandoned()) {
        c.parked = true;
        c.cv.wait(lock, [&] { return c.Abandoned() || !c.suspendRequested; });
        c.parked = false;
    }
    if (c.Abandoned()) throw ThreadAbandoned{};
}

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
            StartOwnedThread([ctl, self] { Main(ctl, self); });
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

bool AnyThreadRunning() { return gRunning.load() > 0; }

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
