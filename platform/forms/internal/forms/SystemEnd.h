// The end of the program asked by the system rather than by the user (forms-internal):
// SIGTERM, SIGHUP and SIGINT (a logout, a terminal closed, Ctrl+C) and the session
// manager's end of session reach the application in its event loop, as a close of its
// main window (TApplication::EndBySystem). The handlers only write the signal's number
// into a pipe that the event loop reads.
#pragma once

namespace platform_detail {

// From now on those signals (unless ignored when the program started, as under nohup)
// and the session's end go to Application->EndBySystem. TApplication::Run calls it; a
// test calls it to get the program's handling.
void WatchSystemEnd();
// The signals' handling as it was before WatchSystemEnd.
void StopWatchingSystemEnd();

// Lets go of every connection the process holds to another process (the display, the
// session and system buses, the accessibility bus): a process that a thread stuck in the
// kernel keeps alive then holds no window and no bus name. The descriptors stay open.
void LetGoOfConnections();

// Ends the process with `signal`'s default action, so that its parent sees the cause.
[[noreturn]] void DieOf(int signal);

}  // namespace platform_detail
