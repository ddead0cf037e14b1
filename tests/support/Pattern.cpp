/*
 * Fills a string from a 64-bit xorshift generator with a fixed nonzero seed, so each call repeats
 * the same bytes and a shorter pattern is a prefix of a longer one.
 */
#include "Pattern.h"

std::string Pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    std::uint64_t s = 0x243F6A8885A308D3ull;
    for (auto& c : bytes) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        c = static_cast<char>(s);
    }
    return bytes;
}
