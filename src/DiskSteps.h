// What the split and the join do alike with a disk: say why it refused, let it go so that
// it can be pulled out, and tell the window how far they are.
#pragma once

#include <platform/SysUtils.h>
#include <platform/Types.h>
#include <platform/WinBase.h>

#include <chrono>
#include <cstdint>
#include <functional>

// Why a disk refused a file operation, in words for the user (never a bare code).
AnsiString DiskErrorText(std::uint32_t error);
// The same from the system's own error (what was done, where, and errno): the errnos that
// share one code keep words of their own, and one the program has no words for is told
// with its number and path rather than as a disk pulled out.
AnsiString DiskErrorText(const TSystemError& error);
// The same for an error whose errno is known but not its path (a copy's or a comparison's:
// the message around it names the file); `err` 0 leaves the code alone.
AnsiString DiskErrorText(std::uint32_t error, int err);
// Who holds a drive's writer lock, as far as the system shows it: " (programme …,
// utilisateur …, processus …)", or empty when its process is not known.
AnsiString DriveLockHolderText(const TDriveLock& lock);
// The words for the calling thread's last error, with the system's error behind it.
AnsiString LastErrorText();

// Lets the medium of `root` go once its files are flushed. When it cannot be, the user
// is asked (Réessayer / Annuler) with the text `refused` makes of the error; `checkpoint`
// runs before each try. True once released, or for a drive that is never released.
bool ReleaseMedium(const AnsiString& root, const char* caption, const std::function<AnsiString(const AnsiString&)>& refused,
                   const std::function<void()>& checkpoint);

// Reports of a long step: at most about ten a second, so that the window is never flooded.
class ReportPace {
public:
    // Whether a report is due now (and counts it as made).
    bool Due();

private:
    std::chrono::steady_clock::time_point last_{};
};
