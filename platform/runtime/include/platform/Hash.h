// SHA-256 of a run of bytes given in parts, from the system's crypto library (which uses
// the processor's SHA instructions where it has them).
#pragma once

#include <platform/Types.h>

#include <cstddef>

struct evp_md_ctx_st;

class TSha256 {
public:
    TSha256();
    ~TSha256();
    // A copy holds the same running state and goes on alone: keep one to go back to.
    TSha256(const TSha256& other);
    TSha256& operator=(const TSha256& other);
    TSha256(TSha256&& other) noexcept;
    TSha256& operator=(TSha256&& other) noexcept;

    // Appends `size` bytes to the hashed run.
    void Add(const void* data, std::size_t size);
    // The SHA-256 of the bytes added so far, as 64 lowercase hex digits. The run goes on:
    // later Adds extend it.
    AnsiString HexDigest() const;
    // Starts an empty run.
    void Reset();

private:
    evp_md_ctx_st* ctx_ = nullptr;
};
