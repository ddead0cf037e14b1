/*
 * Hands the command line to MorcelorMain and returns its result as the exit status.
 */
#include "Morcelor.h"

int main(int argc, char** argv) { return MorcelorMain(argc, argv); }
