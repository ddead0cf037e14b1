// Components with owners and names, and the worker thread class.
#pragma once

#include <platform/Types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ResValue;

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    AnsiString Name;
    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int i) const { return components_.at(i); }
    TComponent* FindComponent(const AnsiString& name) const;
    // Destroys the owned components, newest first.
    void DestroyComponents();

    // Form resource: sets one property; false when the class does not know the name.
    virtual bool SetProperty(const std::string& name, const ResValue& value);
    // Called once the form resource has been read completely.
    virtual void Loaded() {}
    // Form resource: the event slot named `name` ("OnClick"), or null.
    virtual TNotifyEvent* Event(const std::string& name);

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
};

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

namespace platform_detail { struct ThreadControl; struct ThreadAccess; }

// A worker thread. Created suspended or running; Execute runs on the new thread.
//
// Suspend is cooperative: it returns at once, and the thread stops at its next
// checkpoint (CheckPoint, Synchronize, MessageBoxA, SHFormatDrive and the layer's waits
// all are checkpoints). Free releases the object without ever waiting for its thread:
// a thread that still runs is abandoned, unwinds at its next checkpoint (an open
// message box of the thread is closed) and the object is deleted on that thread.
// Deleting a TThread whose thread runs is a programming error: the program stops.
// A thread created running starts from the application's event loop, never inside
// the constructor; without an application the constructor refuses it.
class TThread : public TObject {
public:
    explicit TThread(bool createSuspended);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();
    void Suspend();
    void Terminate();
    bool Suspended() const;
    bool Finished() const;
    // Release without waiting; use instead of delete while the thread may run.
    void Free();
    // The same, and `whenGone` runs on the GUI thread, later, once the thread touches
    // nothing more: its object is deleted and every handle it held is closed. Whatever
    // must not meet the released thread's work (another file on the same disk) waits
    // for this instead of for the thread.
    void Free(std::function<void()> whenGone);

    // A thread that runs `proc` once it is resumed and deletes itself after its
    // OnTerminate; created suspended.
    static TThread* CreateAnonymousThread(std::function<void()> proc);

    TThreadPriority Priority() const { return priority_; }
    void SetPriority(TThreadPriority p);

    // Runs on the GUI thread, through Synchronize, after Execute returns.
    TNotifyEvent OnTerminate;
    bool FreeOnTerminate = false;

protected:
    virtual void Execute() = 0;
    bool Terminated() const;
    // Runs `method` on the GUI thread while this thread waits (directly when already there).
    void Synchronize(const std::function<void()>& method);
    // Hands `method` to the GUI thread and goes on at once (directly when already there).
    // It runs in order with Synchronize calls, and never once this object has been
    // released or deleted.
    void Queue(std::function<void()> method);
    // Waits while suspended; unwinds the thread when it has been released.
    void CheckPoint();

private:
    friend struct platform_detail::ThreadAccess;
    std::shared_ptr<platform_detail::ThreadControl> control_;
    TThreadPriority priority_ = tpNormal;
};
