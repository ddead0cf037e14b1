// A test hook that one thread sets while others read it (for the layer's parts).
#pragma once

#include <mutex>
#include <utility>

namespace platform_detail {

template <class Hook>
class HookSlot {
public:
    void Set(Hook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // A copy, so that the hook may run without the lock held.
    Hook Get() const {
        std::lock_guard lock(mutex_);
        return hook_;
    }

private:
    mutable std::mutex mutex_;
    Hook hook_;
};

}  // namespace platform_detail
