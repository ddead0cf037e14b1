// The drive list's look at the system, on a thread of its own.
#include "DriveWatch.h"

#include <runtime/OwnedThreads.h>

#include <atomic>

namespace platform_detail {
namespace {

std::atomic<bool> gStopped{false};

}  // namespace

void StartDriveWatch(std::function<void()> work) {
    if (gStopped.load()) return;
    try {
        StartOwnedThread(std::move(work));
    } catch (...) {
        // No thread to be had: the list stays as it is until the next look.
    }
}

void StopDriveWatch(bool stopped) { gStopped.store(stopped); }

}  // namespace platform_detail
