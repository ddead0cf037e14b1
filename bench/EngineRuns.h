// The copy engine driven in this process, as the worker drives it: for the speed of
// writing and reading back pieces without the program's windows around it.
#pragma once

#include <string>
#include <vector>
#include <cstdint>

namespace bench {

// Cuts `source` into pieces of `pieceSize` bytes in `dir` with the copy engine, as the
// worker does: one copier for the whole split, and per piece FileCreate, Copy (its final
// fdatasync included), FileClose. Returns the elapsed milliseconds (in `cpuMs` the
// processor time, in `createMs` the part spent in FileCreate) and the piece names.
double WritePieces(const std::string& source, const std::string& dir, std::uint64_t pieceSize,
                   std::vector<std::string>* names, double* cpuMs = nullptr, double* createMs = nullptr);

// Reads a written piece back from its medium and compares it with the source, as the
// worker does for each piece of a disk; returns the time taken (in `cpuMs` the processor
// time). With `hash`, the bytes read back also go through the SHA-256 of the piece and
// of the whole file, as the worker's check takes them.
double ReadBack(const std::string& source, const std::string& piece, double* cpuMs = nullptr, bool hash = false);

}  // namespace bench
