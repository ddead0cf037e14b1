// The drive list's look at the system every two seconds (forms-internal).
#pragma once

#include <functional>

namespace platform_detail {

// Runs `work` on a thread of its own, not a TThread: a look every two seconds would
// make the program seem busy to whoever waits for its workers. Counted, so that the
// program's end does not tear the drive table down under it.
void StartDriveWatch(std::function<void()> work);
bool DriveWatchRunning();

}  // namespace platform_detail
