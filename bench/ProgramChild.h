// The program itself, windows and worker, in a child process of the benchmark: started as
// start-up does, with a user who answers every prompt at once.
#pragma once

#include <string>

namespace bench {

void SetQtEnvironment();

// The program started as start-up does, up to the main window on screen, with `file`
// as its argument.
void OpenProgram(const char* file);

struct SplitRun {
    double maxGapMs = 0;
    double ms = 0;
    int ticks = 0;
};

// Presses "Découpe" and runs the event loop until the split has finished, with a 5 ms
// timer on the GUI thread noting the longest gap between two of its ticks.
SplitRun RunSplit();

}  // namespace bench
