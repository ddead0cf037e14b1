// The control block a TThread shares with its thread (run-time private): what
// ClassesThread.cpp, ClassesThreadPriority.cpp and GuiThread.cpp share.
#pragma once

#include <platform/Classes.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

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

// The control block of the TThread whose thread this is; null on any other thread.
std::shared_ptr<ThreadControl>& CurrentControl();

// Waits while the thread is paused; unwinds it once released. Own thread only.
void WaitAtCheckPoint(ThreadControl& c);

// Sets the thread's nice value and I/O priority from c.priority (c.m held). Best effort.
void ApplyPriority(const ThreadControl& c);

// Shows an error of a background task through the reporter, else on stderr.
void Report(const std::string& message);
extern const char* const kUnknownError;

}  // namespace platform_detail
