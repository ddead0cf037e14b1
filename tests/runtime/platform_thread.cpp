// Worker threads: cooperative pause, release without waiting, calls handed to the GUI.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <platform/Classes.h>
#include <forms/TestHooks.h>
#include <platform/WinApi.h>

#include <runtime/GuiThread.h>
#include "TestSupport.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using platform_detail::StageOf;
using platform_detail::ThreadStage;

namespace {

// The application object lives on the GUI thread, so comparing against its thread also gives a
// proper answer on a plain std::thread, for which Qt supplies a QThread object on demand.
bool OnGui() { return QThread::currentThread() == qApp->thread(); }

// Stands for a blocking write: the worker waits here without a checkpoint.
class Gate {
public:
    // The gate opens once and stays open, so the order of Open and Wait does not matter: a worker
    // that arrives late passes straight through.
    void Open() {
        { std::lock_guard lock(m_); open_ = true; }
        // Notifying after the lock is released lets a woken waiter take the mutex without running
        // into the opener.
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(m_);
        // The predicate covers both a spurious wake-up and an Open that came before the wait; a
        // bare wait would sleep forever in the second case.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What a worker leaves behind; it outlives the worker object.
struct Trace {
    // Guards steps alone; the atomics below are read from the GUI thread without it.
    std::mutex m;
    std::vector<int> steps;
    std::atomic<int> stepCount{0};
    std::atomic<bool> reachedGate{false};
    std::atomic<bool> afterCall{false};
    std::atomic<int> terminations{0};
    // Set when the body was left by an exception, which is how a released worker gets out of its
    // body as well as how a failing one does.
    std::atomic<bool> unwound{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedOnGui{false};
    std::atomic<bool> abandonedInDestructor{false};

    // The counter goes up after the push, so a reader that sees stepCount at n finds at least n
    // entries in Steps().
    void Record(int i) {
        { std::lock_guard lock(m); steps.push_back(i); }
        ++stepCount;
    }
    // Returns a copy made under the lock, so the caller can compare it while the worker goes on
    // recording.
    std::vector<int> Steps() {
        std::lock_guard lock(m);
        return steps;
    }
};

// A thread whose Execute is a lambda given by the test. The using lines make the base class's
// calls public, because the bodies are written outside the class and reach them through the Worker
// reference.
class Worker : public TThread {
public:
    using Body = std::function<void(Worker&)>;
    // Starts suspended unless told otherwise, which gives the test time to set OnTerminate and
    // FreeOnTerminate before Resume lets the body run.
    Worker(std::shared_ptr<Trace> trace, Body body, bool createSuspended = true)
        : TThread(createSuspended), trace_(std::move(trace)), body_(std::move(body)) {}
    ~Worker() override {
        trace_->destroyedOnGui = OnGui();
        trace_->abandonedInDestructor = CurrentThreadAbandoned();
        // Must stay the last store: tests wait for destroyed and then read the two flags set
        // above. It is raised while the base destructor has still to run, so it does not mean that
        // the thread itself is gone; TearDown waits for that separately.
        trace_->destroyed = true;
    }
    using TThread::CheckPoint;
    using TThread::Queue;
    using TThread::Synchronize;
    using TThread::Terminated;
    Trace& trace() { return *trace_; }

protected:
    void Execute() override {
        // The local object's destructor runs however the body ends. uncaught_exceptions() is above
        // zero there when an exception is passing through Execute, so a normal return leaves
        // unwound false, as does an exception the body caught itself.
        struct Unwind {
            Trace& t;
            ~Unwind() {
                if (std::uncaught_exceptions() > 0) t.unwound = true;
            }
        } unwind{*trace_};
        body_(*this);
    }

private:
    // Shared with the fixture, so the trace can be read after the worker has been deleted.
    std::shared_ptr<Trace> trace_;
    Body body_;
};

// Waits without running the event loop: the GUI thread must not pick up posted calls.
bool SpinUntil(const std::function<bool()>& done) {
    // An upper bound for a hung worker, not a delay: the loop leaves as soon as the condition
    // holds.
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!done()) {
        // Asks once more at the deadline, so a condition that came true since the last check still
        // counts as success.
        if (deadline.hasExpired()) return done();
        std::this_thread::yield();
    }
    return true;
}

// Compares the whole text, mnemonic ampersand included, so the caller passes "&Non" and not "Non".
// The result is null if no button matches.
QAbstractButton* ButtonWithText(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

class ThreadTest : public ::testing::Test {
protected:
    // The hooks set by the GUI call cases hold references to locals of a test body, which are gone
    // by now, so they are taken out before the next test can reach them.
    void TearDown() override {
        SetMessageBoxHook(nullptr);
        SetFormatHook(nullptr);
        // No test leaves a thread behind.
        EXPECT_TRUE(WaitUntil([] { return !platform_detail::AnyThreadRunning(); }));
    }
    // Googletest builds a new fixture object per test, so flags and steps start fresh each time.
    std::shared_ptr<Trace> trace_ = std::make_shared<Trace>();
};

// ---------------------------------------------------------------- Synchronize, OnTerminate

TEST_F(ThreadTest, SynchronizeRunsOnGuiThreadWhileWorkerWaitsThenOnTerminateOnce) {
    std::atomic<bool> ranOnGui{false};
    std::atomic<int> seenByWorker{0};
    // The body captures locals of the test by reference, so the test must not return before the
    // worker has finished with them; the wait for destroyed sees to that.
    auto* w = new Worker(trace_, [&](Worker& self) {
        int value = 0;
        self.Synchronize([&] {
            ranOnGui = OnGui();
            value = 42;
        });
        // Written by the GUI thread: visible only if the worker waited for it.
        seenByWorker = value;
    });
    std::atomic<bool> terminateOnGui{false}, finishedSeen{false}, senderSeen{false}, executeDone{false};
    // Runs on the GUI thread while the object still exists. It copies what it sees into locals,
    // since w may no longer be used once FreeOnTerminate has deleted it.
    w->OnTerminate = [&, w](TObject* sender) {
        ++trace_->terminations;
        terminateOnGui = OnGui();
        finishedSeen = w->Finished();
        senderSeen = sender == w;
        executeDone = seenByWorker == 42;
    };
    w->FreeOnTerminate = true;
    EXPECT_TRUE(w->Suspended());
    w->Resume();
    // This wait has to serve GUI events: both the synchronized call and OnTerminate depend on
    // them.
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    EXPECT_TRUE(ranOnGui);
    EXPECT_EQ(seenByWorker, 42);
    EXPECT_EQ(trace_->terminations, 1);
    EXPECT_TRUE(terminateOnGui);
    EXPECT_TRUE(finishedSeen);
    EXPECT_TRUE(senderSeen);
    EXPECT_TRUE(executeDone);
    // FreeOnTerminate: the thread deletes its object itself.
    EXPECT_FALSE(trace_->destroyedOnGui);
    EXPECT_FALSE(trace_->abandonedInDestructor);
}

TEST_F(ThreadTest, SynchronizeOnGuiThreadRunsAtOnceAndNeverStartedThreadIsDeletedAtOnce) {
    auto* w = new Worker(trace_, [&](Worker& self) { self.trace().Record(1); });
    bool ran = false;
    // Called from the GUI thread itself, so the function has run by the time Synchronize returns;
    // posting it and waiting would block the very thread that should run it.
    w->Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(StageOf(*w), ThreadStage::NotStarted);
    EXPECT_FALSE(platform_detail::AnyThreadRunning());
    // No thread was started, so there is nothing to unwind and the object is destroyed inside this
    // call.
    w->Free();
    EXPECT_TRUE(trace_->destroyed);
    EXPECT_TRUE(trace_->destroyedOnGui);
    // Gives any call still in the event queue a chance to run before the test claims that the body
    // never did.
    QCoreApplication::processEvents();
    EXPECT_EQ(trace_->stepCount, 0);
}

TEST_F(ThreadTest, FreeAfterTheThreadEndedDeletesAtOnceOnGuiThread) {
    auto* w = new Worker(trace_, [&](Worker& self) { self.trace().Record(1); });
    w->OnTerminate = [&](TObject*) { ++trace_->terminations; };
    w->Resume();
    // Without FreeOnTerminate the object stays after its thread has ended, so w may still be read
    // here and the test has to release it.
    ASSERT_TRUE(WaitUntil([&] { return StageOf(*w) == ThreadStage::Ended; }));
    EXPECT_TRUE(w->Finished());
    EXPECT_EQ(trace_->terminations, 1);
    w->Free();
    EXPECT_TRUE(trace_->destroyed);
    EXPECT_TRUE(trace_->destroyedOnGui);
    EXPECT_EQ(trace_->Steps(), std::vector<int>{1});
}

TEST_F(ThreadTest, CreatedRunningStartsOnceConstructed) {
    // Passing false for createSuspended means no Resume is needed: the recorded 7 shows that the
    // body ran by itself.
    auto* w = new Worker(trace_, [&](Worker& self) { self.trace().Record(7); }, false);
    EXPECT_FALSE(w->Suspended());
    w->FreeOnTerminate = true;
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    EXPECT_EQ(trace_->Steps(), std::vector<int>{7});
}

// ---------------------------------------------------------------- exceptions

struct FailureCase {
    const char* name;
    std::function<void(Worker&)> body;
};
// Googletest finds this by argument lookup and prints the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ThreadFailureTest : public ThreadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ThreadFailureTest, MessageReachesGuiThreadAndOnTerminateStillRuns) {
    std::vector<std::string> reported;
    bool reportedOnGui = false;
    // The reporter writes to locals of this test without a lock; that holds because it is expected
    // on the GUI thread, the same thread that reads them below.
    platform_detail::SetUnhandledExceptionReporter([&](std::string message) {
        reported.push_back(message);
        reportedOnGui = OnGui();
    });
    auto* w = new Worker(trace_, GetParam().body);
    w->OnTerminate = [&](TObject*) { ++trace_->terminations; };
    w->FreeOnTerminate = true;
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    // Waited for separately from the destruction, so the test does not depend on which of the two
    // comes first.
    ASSERT_TRUE(WaitUntil([&] { return !reported.empty(); }));
    // Replaces the reporter before the locals it refers to go out of scope; later messages go to
    // stderr.
    platform_detail::SetUnhandledExceptionReporter([](std::string m) { std::fprintf(stderr, "%s\n", m.c_str()); });
    EXPECT_EQ(reported, std::vector<std::string>{"Lecture impossible"});
    EXPECT_TRUE(reportedOnGui);
    EXPECT_EQ(trace_->terminations, 1);
    EXPECT_TRUE(trace_->unwound);
    // In the FromSynchronizedMethod case the exception is thrown on the GUI thread but must come
    // out of Synchronize in the worker; otherwise Record(1) would run and the count would be 1.
    EXPECT_EQ(trace_->stepCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Escaping, ThreadFailureTest,
    ::testing::Values(
        FailureCase{"FromExecute",
                    [](Worker&) { throw Exception("Lecture impossible"); }},
        FailureCase{"FromSynchronizedMethod",
                    [](Worker& self) {
                        // Thrown on the GUI thread, inside the synchronized function, not in the
                        // worker's own code.
                        self.Synchronize([] { throw Exception("Lecture impossible"); });
                        self.trace().Record(1);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- pause

TEST_F(ThreadTest, SuspendReturnsAtOnceAndWorkerStopsAtNextCheckPointThenResumesWhereItWas) {
    constexpr int kSteps = 20;
    Gate write;
    auto* w = new Worker(trace_, [&](Worker& self) {
        for (int i = 0; i < kSteps; ++i) {
            // Checking at the top of the loop lets a step that has begun run to its end: with
            // Suspend arriving in step 5, steps 0 to 5 are recorded and the worker stops on
            // entering step 6.
            self.CheckPoint();
            if (i == 5) {
                self.trace().reachedGate = true;
                write.Wait();
            }
            self.trace().Record(i);
        }
    });
    w->FreeOnTerminate = true;
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->reachedGate.load(); }));
    // The worker is inside step 5 and cannot answer: Suspend must not wait for it.
    w->Suspend();
    // Suspended() reports the request and StageOf what the thread is doing, so the two differ
    // until the worker reaches a checkpoint.
    EXPECT_TRUE(w->Suspended());
    EXPECT_EQ(StageOf(*w), ThreadStage::Running);
    write.Open();
    ASSERT_TRUE(WaitUntil([&] { return StageOf(*w) == ThreadStage::Paused; }));
    EXPECT_EQ(trace_->stepCount, 6);   // step 5 was finished, step 6 not begun
    // Here the timeout is the expected result: for 300 ms the count must stay at 6.
    EXPECT_FALSE(WaitUntil([&] { return trace_->stepCount > 6; }, std::chrono::milliseconds(300)));
    w->Resume();
    EXPECT_FALSE(w->Suspended());
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    // The full run is 0 to 19 in order, so a step lost or repeated across the pause would show.
    std::vector<int> expected(kSteps);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(trace_->Steps(), expected);
}

// A call of the worker that passes through the GUI thread; `guiSide` counts its GUI part.
struct GuiCallCase {
    const char* name;
    // Returns what the worker gets back from the call, so the tests can check the answer's way
    // back as well as the GUI part.
    std::function<int(Worker&, std::atomic<int>& guiSide)> call;
    int expected;
};
void PrintTo(const GuiCallCase& c, std::ostream* os) { *os << c.name; }

// A function-local static is built on first use, so the list does not depend on the order in which
// globals are initialised.
const std::vector<GuiCallCase>& GuiCallCases() {
    static const std::vector<GuiCallCase> cases{
        {"Synchronize",
         [](Worker& self, std::atomic<int>& guiSide) {
             self.Synchronize([&] { ++guiSide; });
             return 0;
         },
         0},
        {"MessageBoxA",
         [](Worker&, std::atomic<int>& guiSide) {
             // The hook supplies the answer itself, so no box has to be clicked, and the count
             // tells whether the request got as far as the GUI side.
             SetMessageBoxHook([&](const MessageBoxRequest&) -> std::optional<int> {
                 ++guiSide;
                 return IDRETRY;
             });
             return MessageBoxA(nullptr, "Insérer la disquette n°2 dans a:\\", "Découpage",
                                MB_RETRYCANCEL | MB_TASKMODAL);
         },
         IDRETRY},
        {"SHFormatDrive",
         [](Worker&, std::atomic<int>& guiSide) {
             SetFormatHook([&](const FormatRequest&) -> std::optional<DWORD> {
                 ++guiSide;
                 return SHFMT_CANCEL;
             });
             // The DWORD is converted to int here and in the expected value alike, so the
             // comparison holds whatever sign the conversion gives.
             return static_cast<int>(SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, 0));
         },
         static_cast<int>(SHFMT_CANCEL)},
    };
    return cases;
}

class ThreadGuiCallTest : public ThreadTest, public ::testing::WithParamInterface<GuiCallCase> {};

TEST_P(ThreadGuiCallTest, SuspendedWorkerStopsBeforeTheCall) {
    std::atomic<int> guiSide{0};
    // No case expects -1, so this value means that the call has not returned to the body yet.
    std::atomic<int> answer{-1};
    Gate write;
    auto* w = new Worker(trace_, [&](Worker& self) {
        self.trace().reachedGate = true;
        write.Wait();
        // The body has no CheckPoint of its own, so the pause seen below must come from the call
        // itself, before anything is handed to the GUI thread.
        answer = GetParam().call(self, guiSide);
        self.trace().afterCall = true;
    });
    w->FreeOnTerminate = true;
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->reachedGate.load(); }));
    w->Suspend();
    write.Open();
    ASSERT_TRUE(WaitUntil([&] { return StageOf(*w) == ThreadStage::Paused; }));
    EXPECT_FALSE(WaitUntil([&] { return guiSide > 0; }, std::chrono::milliseconds(200)));
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    EXPECT_EQ(guiSide, 1);
    EXPECT_EQ(answer, GetParam().expected);
    EXPECT_TRUE(trace_->afterCall);
}

TEST_P(ThreadGuiCallTest, CallHandedOverBeforeSuspendStillRunsThenWorkerStopsAfterIt) {
    std::atomic<int> guiSide{0};
    std::atomic<int> answer{-1};
    auto* w = new Worker(trace_, [&](Worker& self) {
        answer = GetParam().call(self, guiSide);
        self.trace().afterCall = true;
    });
    w->FreeOnTerminate = true;
    w->Resume();
    // Spinning keeps the event loop still, so the call stays posted but not run and Suspend is
    // sure to fall in between. WaitUntil would let the call run first.
    ASSERT_TRUE(SpinUntil([&] { return StageOf(*w) == ThreadStage::WaitingOnGui; }));
    w->Suspend();
    // This wait runs the loop: the handed-over call is carried out, and the worker then pauses on
    // its way back, before the call returns to the body.
    ASSERT_TRUE(WaitUntil([&] { return StageOf(*w) == ThreadStage::Paused; }));
    EXPECT_EQ(guiSide, 1);
    EXPECT_EQ(answer, -1);   // still inside the call
    EXPECT_FALSE(trace_->afterCall);
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    EXPECT_EQ(guiSide, 1);
    EXPECT_EQ(answer, GetParam().expected);
    EXPECT_TRUE(trace_->afterCall);
}

TEST_P(ThreadGuiCallTest, CallNotYetRunIsSkippedWhenTheWorkerIsReleased) {
    std::atomic<int> guiSide{0};
    auto* w = new Worker(trace_, [&](Worker& self) {
        GetParam().call(self, guiSide);
        self.trace().afterCall = true;
    });
    w->Resume();
    ASSERT_TRUE(SpinUntil([&] { return StageOf(*w) == ThreadStage::WaitingOnGui; }));
    // The call is posted and not yet run. Free marks the worker as released before the event loop
    // gets a turn, so the call must find that out and do nothing.
    w->Free();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    // Anything posted after the release comes later: the skipped call has had its turn.
    bool marker = false;
    // Besides proving the order, waiting for the marker keeps guiSide alive until the skipped
    // call, which refers to it, has left the queue.
    platform_detail::PostToGui([&] { marker = true; });
    ASSERT_TRUE(WaitUntil([&] { return marker; }));
    EXPECT_EQ(guiSide, 0);
    EXPECT_FALSE(trace_->afterCall);
    EXPECT_TRUE(trace_->unwound);
    EXPECT_FALSE(trace_->destroyedOnGui);
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadGuiCallTest, ::testing::ValuesIn(GuiCallCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- Queue

struct QueueCase {
    const char* name;
    bool release;               // the worker is released while its calls wait
    std::vector<int> expected;  // what ran on the GUI thread, in order
};

// Runs the same body twice, once kept to the end and once released while its calls are still
// waiting.
class ThreadQueueTest : public ThreadTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ThreadQueueTest, QueuedCallsNeverHoldTheWorkerRunInOrderAndNeverAfterRelease) {
    Gate gate;
    auto* w = new Worker(trace_, [&gate](Worker& self) {
        // The step is captured by value because the loop variable is long gone when the GUI thread
        // runs the call.
        for (int step : {1, 2})
            self.Queue([&self, step] {
                EXPECT_TRUE(OnGui());
                self.trace().Record(step);
            });
        self.trace().reachedGate = true;
        gate.Wait();
        // Synchronize comes behind the two queued calls, so the kept case gives 1, 2, 3. In the
        // released case it must not record either, which leaves the list empty.
        self.Synchronize([&self] { self.trace().Record(3); });
    });
    w->Resume();
    // The GUI thread runs no event meanwhile: the worker went on without its calls.
    ASSERT_TRUE(SpinUntil([&] { return trace_->reachedGate.load(); }));
    EXPECT_TRUE(trace_->Steps().empty());
    // The gate is still closed, so the worker is certainly inside its body at the release. From
    // here on w must not be touched in this case.
    if (GetParam().release) w->Free();
    gate.Open();
    if (GetParam().release) {
        ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    } else {
        // Free on a worker that is still running would drop its waiting calls, so the kept case
        // releases it after it has ended.
        ASSERT_TRUE(WaitUntil([&] { return StageOf(*w) == ThreadStage::Ended; }));
        w->Free();
    }
    // Anything posted now comes after the queued calls: they have had their turn.
    bool marker = false;
    platform_detail::PostToGui([&] { marker = true; });
    ASSERT_TRUE(WaitUntil([&] { return marker; }));
    EXPECT_EQ(trace_->Steps(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Queue, ThreadQueueTest,
                         ::testing::Values(QueueCase{"Kept", false, {1, 2, 3}}, QueueCase{"Released", true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- release

TEST_F(ThreadTest, FreeWhileSuspendedAtCheckPointUnwindsOnTheWorkerThread) {
    Gate write;
    auto* w = new Worker(trace_, [&](Worker& self) {
        // The loop has no end condition: the one way out is the exception that CheckPoint raises
        // after a release, so reaching destroyed proves the unwinding.
        for (int i = 0;; ++i) {
            self.CheckPoint();
            if (i == 3) {
                self.trace().reachedGate = true;
                write.Wait();
            }
            self.trace().Record(i);
        }
    });
    bool terminated = false;
    // A released worker does not report its end: the flag must still be false after the object is
    // gone.
    w->OnTerminate = [&](TObject*) { terminated = true; };
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->reachedGate.load(); }));
    w->Suspend();
    write.Open();
    ASSERT_TRUE(WaitUntil([&] { return StageOf(*w) == ThreadStage::Paused; }));
    // The worker is paused at the checkpoint of step 4, with 0 to 3 recorded. Free has to wake it
    // so that it can unwind and delete the object on its own thread, without a Resume.
    w->Free();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    EXPECT_TRUE(trace_->unwound);
    EXPECT_FALSE(trace_->destroyedOnGui);
    EXPECT_TRUE(trace_->abandonedInDestructor);
    EXPECT_EQ(trace_->Steps(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(terminated);
}

TEST_F(ThreadTest, FreeNeverBlocksTheGuiThreadWhileTheWorkerIsInABlockingCall) {
    Gate write;
    auto* w = new Worker(trace_, [&](Worker& self) {
        self.trace().reachedGate = true;
        write.Wait();
        // Runs after Free, so the object has to stay usable until the worker reaches a point where
        // it can leave.
        self.trace().Record(1);   // the rest of the blocking call
        self.CheckPoint();
        self.trace().Record(2);
    });
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->reachedGate.load(); }));
    EXPECT_TRUE(platform_detail::AnyThreadRunning());
    // Returns although the worker cannot move: a wait here would never end.
    w->Free();
    // The worker is still held at the gate, so an object destroyed by now would have been pulled
    // away from under its running body.
    EXPECT_FALSE(trace_->destroyed);
    write.Open();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    EXPECT_EQ(trace_->Steps(), std::vector<int>{1});
    EXPECT_TRUE(trace_->unwound);
    EXPECT_FALSE(trace_->destroyedOnGui);
    EXPECT_TRUE(WaitUntil([] { return !platform_detail::AnyThreadRunning(); }));
}

// A window the worker waits on is taken away when the worker is released.
struct OpenWindowCase {
    const char* name;
    std::function<void()> call;
    // Called repeatedly on the GUI thread; null means that the window is not up yet.
    std::function<QWidget*()> find;
};
void PrintTo(const OpenWindowCase& c, std::ostream* os) { *os << c.name; }

class ThreadOpenWindowTest : public ThreadTest, public ::testing::WithParamInterface<OpenWindowCase> {};

TEST_P(ThreadOpenWindowTest, FreeClosesTheWindowAndTheWorkerUnwinds) {
    auto* w = new Worker(trace_, [&](Worker& self) {
        GetParam().call();
        self.trace().afterCall = true;
    });
    w->Resume();
    ASSERT_TRUE(WaitUntil([&] { return GetParam().find() != nullptr; }));
    // QPointer turns null when the widget is deleted, so the wait below asks for the window to be
    // destroyed and not merely hidden.
    QPointer<QWidget> window = GetParam().find();
    EXPECT_EQ(StageOf(*w), ThreadStage::WaitingOnGui);
    w->Free();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed && window.isNull(); }));
    EXPECT_FALSE(trace_->afterCall);
    EXPECT_TRUE(trace_->unwound);
    EXPECT_FALSE(trace_->destroyedOnGui);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ThreadOpenWindowTest,
    ::testing::Values(
        OpenWindowCase{"MessageBox",
                       [] { MessageBoxA(nullptr, "Insérer la disquette n°2 dans a:\\", "Découpage", MB_OK | MB_TASKMODAL); },
                       [] { return static_cast<QWidget*>(VisibleTopLevel<QMessageBox>()); }},
        OpenWindowCase{"FormatDialog",
                       [] { SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, 0); },
                       [] { return static_cast<QWidget*>(VisibleTopLevel<QDialog>()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The Stop button: pause, confirmation box on the GUI thread; meanwhile the pending
// OnTerminate runs inside the box's loop and releases the thread.
TEST_F(ThreadTest, FreeFromOnTerminateRunInsideTheConfirmationBox) {
    auto* w = new Worker(trace_, [&](Worker& self) { self.trace().Record(1); });
    // Plays the part of an owner's pointer: the handler releases the thread and clears it, and the
    // test checks afterwards that it is null.
    TThread* live = w;
    w->OnTerminate = [&](TObject*) {
        ++trace_->terminations;
        // Frees the worker from inside its own OnTerminate. The worker is still waiting for this
        // handler to return, so the object is not deleted here but later, on the worker's thread.
        live->Free();
        live = nullptr;
    };
    w->Resume();
    // The body has no GUI call, so this stage means that the worker has finished Execute and waits
    // for OnTerminate, which cannot run while the test spins.
    ASSERT_TRUE(SpinUntil([&] { return StageOf(*w) == ThreadStage::WaitingOnGui; }));
    w->Suspend();
    // Holds the click back until OnTerminate has run. Without that condition the box could be
    // answered first, and the handler would not have run inside the box's loop.
    WhenShown([&]() -> QWidget* { return trace_->terminations == 1 ? QApplication::activeModalWidget() : nullptr; },
              [](QWidget* box) { ButtonWithText(qobject_cast<QMessageBox*>(box), "&Non")->click(); });
    // Called on the GUI thread: it returns after an answer, while its own loop goes on serving the
    // pending OnTerminate.
    const int answer = MessageBoxA(nullptr, "Arrêter le découpage ?", "Découpage", MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(answer, IDNO);
    EXPECT_EQ(live, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));
    EXPECT_EQ(trace_->terminations, 1);
    EXPECT_FALSE(trace_->destroyedOnGui);
    EXPECT_TRUE(trace_->abandonedInDestructor);
}

// ---------------------------------------------------------------- other threads

TEST_F(ThreadTest, PlainThreadHandsCallsToTheGuiThread) {
    std::atomic<int> result{0};
    std::atomic<bool> startOnGui{false}, postedOnGui{false}, done{false};
    // A std::thread with no TThread object behind it, so these calls must work without a worker to
    // pause or release.
    std::thread t([&] {
        // Blocks the calling thread until Complete is called, not merely until the start function
        // has returned; the 17 given there becomes the result.
        result = platform_detail::CallOnGui([&](std::shared_ptr<platform_detail::GuiCall> call) {
            startOnGui = OnGui();
            // Completed later, from the event loop, as an answered box does.
            QTimer::singleShot(0, [call] { call->Complete(17); });
        });
        platform_detail::PostToGui([&] { postedOnGui = OnGui(); });
        done = true;
    });
    // The posted call is not waited for by its sender, so done may be set before it has run; both
    // conditions are needed while it still refers to these locals.
    ASSERT_TRUE(WaitUntil([&] { return done && postedOnGui; }));
    t.join();
    EXPECT_EQ(result, 17);
    EXPECT_TRUE(startOnGui);
}

// ---------------------------------------------------------------- priority

struct PriorityCase {
    const char* name;
    TThreadPriority priority;
    // Added to the nice value the test program itself started with, so the test also holds when
    // run under nice.
    int niceOffset;
    // For example, class 2 with level 6 is 16384 + 6 = 16390.
    long ioPriority;   // class << 13 | level
};
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class ThreadPriorityTest : public ThreadTest, public ::testing::WithParamInterface<PriorityCase> {};

struct Measure {
    int nice = 0;
    long io = 0;
    // On Linux the nice value belongs to the single thread, and an id of 0 means the caller, so
    // this has to run on the thread to be measured.
    static Measure Now() {
        Measure m;
        m.nice = getpriority(PRIO_PROCESS, 0);
        // Made as a raw system call because glibc offers no wrapper for it.
        m.io = syscall(SYS_ioprio_get, 1, 0);
        return m;
    }
};

TEST_P(ThreadPriorityTest, AppliedWhenTheThreadStartsAndWhenChanged) {
    const int base = getpriority(PRIO_PROCESS, 0);
    // Linux stops at nice 19: from a base of 16, an offset of 4 gives 19 and not 20.
    const int expectedNice = std::min(base + GetParam().niceOffset, 19);
    Gate next;
    // Plain fields written by the workers: they are read after the matching destroyed flag has
    // been seen, which orders the write before the read.
    Measure atStart, afterChange;
    std::atomic<bool> measured{false};
    auto* before = new Worker(trace_, [&](Worker&) { atStart = Measure::Now(); });
    // Set before there is a running thread, so the value has to be kept and applied at the start.
    before->SetPriority(GetParam().priority);
    before->FreeOnTerminate = true;
    before->Resume();
    ASSERT_TRUE(WaitUntil([&] { return trace_->destroyed.load(); }));

    // A second trace is needed because destroyed is already true in the first one, and a wait on
    // it would return at once.
    auto trace = std::make_shared<Trace>();
    auto* running = new Worker(trace, [&](Worker&) {
        measured = true;
        // Holds the running worker so that SetPriority, called from the GUI thread, takes effect
        // between the start of the body and the measurement. It also keeps the object alive for
        // the Priority() check.
        next.Wait();
        afterChange = Measure::Now();
    });
    running->FreeOnTerminate = true;
    running->Resume();
    ASSERT_TRUE(WaitUntil([&] { return measured.load(); }));
    running->SetPriority(GetParam().priority);
    EXPECT_EQ(running->Priority(), GetParam().priority);
    next.Open();
    ASSERT_TRUE(WaitUntil([&] { return trace->destroyed.load(); }));

    EXPECT_EQ(atStart.nice, expectedNice);
    EXPECT_EQ(afterChange.nice, expectedNice);
    EXPECT_EQ(atStart.io, GetParam().ioPriority);
    EXPECT_EQ(afterChange.io, GetParam().ioPriority);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), base);   // the GUI thread keeps its own
}

INSTANTIATE_TEST_SUITE_P(Levels, ThreadPriorityTest,
                         ::testing::Values(PriorityCase{"Lower", tpLower, 2, (2 << 13) | 6},
                                           PriorityCase{"Lowest", tpLowest, 4, (2 << 13) | 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// Deleting instead of releasing a running thread would leave Execute running on a
// half-destroyed object: the program stops at once, as std::thread does.
class Spinner : public TThread {
public:
    Spinner() : TThread(true) {}
    std::atomic<bool> started{false};

protected:
    void Execute() override {
        started = true;
        // Nobody calls Free on this thread, so it is still looping when the test deletes it.
        while (!Terminated()) {
            CheckPoint();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(ThreadDeathTest, DeletingARunningThreadStopsTheProgram) {
    // The threadsafe style starts the test binary afresh for the dying statement instead of
    // carrying on in a bare fork, which matters in a program that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the abort does not end the test run. Waiting for
    // started makes sure Execute is really running at the delete, and the pattern asks for a
    // message on stderr that names Free().
    EXPECT_DEATH(
        {
            auto* spinner = new Spinner;
            spinner->Resume();
            while (!spinner->started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            delete spinner;
        },
        "Free\\(\\)");
}

}  // namespace
