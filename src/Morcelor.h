// Start-up of the program; returns the exit code, 0 in every case.
#pragma once

int MorcelorMain(int argc, char** argv);
