// Handing work to the GUI thread from other threads; for the layer's other parts.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TThread;

namespace platform_detail {

bool OnGuiThread();

// Runs `fn` on the GUI thread, later, from its event loop (also inside modal loops).
void PostToGui(std::function<void()> fn);

// A call that a non-GUI thread hands to the GUI thread and waits for. The GUI side
// completes it exactly once, maybe later (when a box it opened is answered), and may
// leave a `cancel` that takes its window away when the waiting thread is released.
struct GuiCall {
    std::mutex mutex;
    bool done = false;
    int result = 0;
    std::function<void()> cancel;   // GUI thread only
    std::function<void()> wake;     // set by CallOnGui: wakes the waiting thread
    void Complete(int value);
    bool Done();
};

// From a non-GUI thread: posts `start(call)` to the GUI thread and waits until the call
// completes. When the waiting thread is a TThread that gets released meanwhile, the
// call is cancelled (cancel runs on the GUI thread) and the thread unwinds (the
// function throws ThreadAbandoned). A pause requested meanwhile waits after completion.
// On the GUI thread itself, `start` runs at once and a local event loop waits.
int CallOnGui(const std::function<void(std::shared_ptr<GuiCall>)>& start);

// Thrown inside a released TThread's thread to unwind it; caught by the layer.
struct ThreadAbandoned {};

// True while a thread started for a TThread has not ended.
bool AnyThreadRunning();

// Shows the message of an exception that escaped a TThread's Execute (GUI thread).
void SetUnhandledExceptionReporter(std::function<void(std::string)> reporter);

// True on a thread started for a TThread which has since been released.
bool CurrentThreadAbandoned();

// Where the thread of a TThread stands, for tests and diagnostics.
enum class ThreadStage {
    NotStarted,     // never started
    Running,
    Paused,         // waiting at a checkpoint while suspended
    WaitingOnGui,   // handed a call to the GUI thread (Synchronize, a box) and waits for it
    Ended,          // left every code that touches the object
};
ThreadStage StageOf(const TThread& thread);

}  // namespace platform_detail
