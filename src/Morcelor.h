// Start-up of the program; returns the exit code: 0 in every case once a window is up,
// and 1 only when "--version" cannot write its answer.
#pragma once

int MorcelorMain(int argc, char** argv);
