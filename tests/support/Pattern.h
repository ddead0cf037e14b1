// Test bytes (no Qt: for the run-time's tests too).
#pragma once

#include <cstdint>
#include <string>

// `size` bytes that differ at every position (xorshift), so that a byte out of place shows.
std::string Pattern(std::uint64_t size);
