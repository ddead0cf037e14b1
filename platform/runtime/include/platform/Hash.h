// SHA-256 of a run of bytes given in parts: with the processor's SHA instructions where
// it has them (two runs of the same bytes then go through one thread at once), in plain
// code otherwise.
#pragma once

#include <platform/Types.h>

#include <cstddef>
#include <cstdint>

class TSha256 {
public:
    TSha256();
    // Copies hold the same running state and go on alone: keep one to go back to.

    // Appends `size` bytes to the hashed run.
    void Add(const void* data, std::size_t size);
    // Appends the same `size` bytes to two runs, in one pass over them where the processor
    // can interleave the two (see BothAtOnce): the same result as two Adds.
    static void AddToBoth(TSha256& first, TSha256& second, const void* data, std::size_t size);
    // Whether AddToBoth costs less than two Adds here: the processor has SHA instructions,
    // whose rounds leave room for a second run beside the first.
    static bool BothAtOnce();
    // The SHA-256 of the bytes added so far, as 64 lowercase hex digits. The run goes on:
    // later Adds extend it.
    AnsiString HexDigest() const;
    // Starts an empty run.
    void Reset();

private:
    void Fill(const unsigned char*& bytes, std::size_t& size);

    std::uint32_t state_[8];
    std::uint64_t length_;          // bytes added
    unsigned char pending_[64] = {};   // the part of a block not yet hashed
};
