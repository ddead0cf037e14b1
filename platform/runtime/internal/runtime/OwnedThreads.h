// Threads with an owner: every thread the layer starts is joined before the program ends.
#pragma once

#include <functional>

namespace platform_detail {

// Runs `work` on a thread of its own that the run-time keeps until it is joined: the
// program's end waits for it in its event loop, then joins it. Throws std::system_error
// when no thread can be had.
void StartOwnedThread(std::function<void()> work);

// How many of them have not returned from their work yet.
int OwnedThreadsRunning();

// Joins those that have returned (at once: they have nothing left to do); true when
// none is left.
bool JoinOwnedThreads();

}  // namespace platform_detail
