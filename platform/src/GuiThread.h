// Handing work to the GUI thread from other threads (layer-internal).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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
    void Complete(int value);
};

// From a non-GUI thread: posts `start(call)` to the GUI thread and waits until the call
// completes. When the waiting thread is a TThread that gets released meanwhile, the
// call is cancelled (cancel runs on the GUI thread) and the thread unwinds (the
// function throws ThreadAbandoned). A pause requested meanwhile waits after completion.
int CallOnGui(const std::function<void(std::shared_ptr<GuiCall>)>& start);

// Thrown inside a released TThread's thread to unwind it; caught by the layer.
struct ThreadAbandoned {};

// Thread-side checkpoint of the current TThread, if any (see TThread::CheckPoint).
void CurrentThreadCheckPoint();

}  // namespace platform_detail
