// The drive list's look at the system, on a thread of its own.
#include "DriveWatch.h"

#include <atomic>
#include <thread>

namespace platform_detail {
namespace {

std::atomic<int> gRunning{0};

}  // namespace

void StartDriveWatch(std::function<void()> work) {
    ++gRunning;
    try {
        std::thread([work = std::move(work)] {
            struct Done { ~Done() { --gRunning; } } done;
            work();
        }).detach();
    } catch (...) {
        // No thread to be had: the list stays as it is until the next look.
        --gRunning;
    }
}

bool DriveWatchRunning() { return gRunning.load() > 0; }

}  // namespace platform_detail
