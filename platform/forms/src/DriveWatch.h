// The drive list's look at the system every two seconds (forms-internal).
#pragma once

#include <functional>

namespace platform_detail {

// Runs `work` on a thread of its own, not a TThread: a look every two seconds would
// make the program seem busy to whoever waits for its workers. The thread is owned: the
// program's end waits for a look under way and joins it.
void StartDriveWatch(std::function<void()> work);
// While stopped (the program ends), no look starts.
void StopDriveWatch(bool stopped);

}  // namespace platform_detail
