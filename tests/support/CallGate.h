// Holds the program's next unlink, flush (fsync, fdatasync) or sync_file_range of a
// chosen file until the test opens the gate, so that a test can act while the worker is
// inside that very call; fails an open as a store or the system may; and plays a file
// system without nameless files.
#pragma once

#include <string>

namespace callgate {

enum class Call { Unlink, Fsync, FlushRange };

// The next `call` made from another thread than the test's on a path that ends with
// `suffix` waits at the gate. One gate at a time.
void Arm(Call call, const std::string& suffix);
// True once a call waits at the gate.
bool Holding();
// Lets the waiting call (and any later one) through, and disarms the gate.
void Open();
// The next `call` on a path that ends with `suffix`, from any thread, fails with `error`
// without reaching the file system, as a medium's driver may answer.
void FailNext(Call call, const std::string& suffix, int error);

// The open gate (CallGateOpen.cpp) replaces open() in a program that calls one of these,
// and only there: a test program with an open() of its own links without it.
// The next open, from any thread, of a path that ends with `suffix` fails with `error`
// (ENOTCONN of a store whose server is gone, EMFILE...).
void FailNextOpen(const std::string& suffix, int error);
// While `refuse`, every open with O_TMPFILE fails with EOPNOTSUPP, from any thread, as on
// a file system that has no nameless files (FAT, most FUSE stores).
void RefuseNamelessFiles(bool refuse);

}  // namespace callgate
