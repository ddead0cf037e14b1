// The end of a set: its checksum list and its count file, written by one writer both
// when the last disk takes them and when a stopped split leaves them, in an order that
// never leaves a count file without its list.
#pragma once

#include <platform/Types.h>

#include <cstdint>
#include <functional>

// The list's name while it is written; renamed to the list's own name once whole, so that
// a list under its name is never cut short. Same length as the list's name.
AnsiString ChecksumListTempName(const AnsiString& folder, const AnsiString& baseName);

// What the count file and the list take on a disk of allocation unit `unit`, for a set
// of `pieces` pieces: a unit for the four bytes of the count, and the list's units.
std::uint64_t SetEndRoom(const AnsiString& baseName, std::uint64_t unit, int pieces);

struct SetEndSteps {
    // Before each step that touches the disk (the worker's checkpoint).
    std::function<void()> CheckPoint;
    // Before the first file is created: the files of the set's end may lie on the disk from here.
    std::function<void()> Started;
    // Before the files are read back (a remount); false fails the read-back with GetLastError().
    std::function<bool()> BeforeReadBack;
};

struct SetEndWrite {
    bool Written = false;
    bool ReadBack = false;   // on failure: it came while reading back, not while writing
    std::uint32_t Error = 0; // the failed step's; 0 on a read-back with other bytes
    AnsiString Failed;       // the file that failed
    bool Left = false;       // files of the set's end could not be removed after the failure
};

// Writes the set's end on the disk of `root`: an older count file goes first, then the
// list (when the name leaves room for one) under its temporary name, renamed into place,
// then the count file of `count` pieces; both are then read back from the medium. On a
// failure what was written is removed: both files or neither.
SetEndWrite WriteSetEnd(const AnsiString& root, const AnsiString& baseName, int count, const AnsiString& list,
                        const SetEndSteps& steps);

// Removes the count file, the list and the list's temporary name from `root`; true once
// none is left and their removal has reached the medium.
bool RemoveSetEnd(const AnsiString& root, const AnsiString& baseName);
