/*
 * Folds whole 64-byte blocks into an eight-word SHA-256 state held by the caller, either in plain
 * integer code or with the x86 SHA instructions. The state is read at the start of a call and
 * written back at its end, so a long message can be fed in several calls; padding and the initial
 * state are left to the caller. HasShaInstructions tells which path may be taken, and the
 * instruction routines don't check it themselves. Both of them run the same template, for one run
 * or for two side by side.
 */
#include "Sha256Blocks.h"

#include <runtime/ShaChoice.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MORCEL_SHA_NI 1
#endif

namespace platform_detail {

namespace {

// Aligned to 16 bytes because Blocks loads four constants at a time with _mm_load_si128, which
// faults on an unaligned address.
alignas(16) const std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined.
std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t BigEndianWord(const unsigned char* p) {
    // Each byte is widened before its shift, as a plain int would overflow at << 24 from 0x80 up.
    // Bytes 01 02 03 04 give 0x01020304.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

}  // namespace

// The standard's rounds in plain integer code: the message schedule kept as a ring of
// sixteen words.
void Sha256BlocksPortable(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b, data += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = BigEndianWord(data + 4 * i);
        std::uint32_t a = state[0], bb = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            // The slot about to be written still holds W[t-16], hence the +=. At t = 16, slot 0
            // holds W[0] and takes in slots 1, 9 and 14.
            if (t >= 16) {
                const std::uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
                const std::uint32_t s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
                const std::uint32_t s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
                w[t & 15] += s0 + w[(t - 7) & 15] + s1;
            }
            const std::uint32_t t1 =
                h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t & 15];
            const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
            // Moved from h down to a, so that each variable is read before it is overwritten; `e`
            // needs the old `d`.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += bb;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if MORCEL_SHA_NI

namespace {

// The instructions keep the state as two registers, ABEF and CDGH, and take the message
// words big-endian; `Runs` independent runs go round by round side by side.
template <int Runs>
__attribute__((target("sha,sse4.1,ssse3"))) inline void Blocks(std::uint32_t* const* states,
                                                              const unsigned char* const* data,
                                                              std::size_t blocks) {
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[Runs], cdgh[Runs];
    for (int r = 0; r < Runs; ++r) {
        // With lanes written high to low, the shuffles give CDAB and HGFE reversed to EFGH; the
        // align and the blend then pick ABEF and CDGH out of them.
        const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[r])), 0xB1);
        const __m128i efgh =
            _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[r] + 4)), 0x1B);
        abef[r] = _mm_alignr_epi8(dcba, efgh, 8);
        cdgh[r] = _mm_blend_epi16(efgh, dcba, 0xF0);
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        __m128i abefBefore[Runs], cdghBefore[Runs], words[Runs][4];
        for (int r = 0; r < Runs; ++r) {
            abefBefore[r] = abef[r];
            cdghBefore[r] = cdgh[r];
        }
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
#pragma GCC unroll 2
            for (int r = 0; r < Runs; ++r) {
                __m128i* w = words[r];
                // The first four groups load the block's sixteen words; the later ones overwrite
                // the oldest vector. At g = 4, w[0] turns from W[0..3] into W[16..19], the align
                // supplying W[9..12].
                if (g < 4) {
                    w[g] = _mm_shuffle_epi8(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[r] + 64 * b + 16 * g)), byteOrder);
                } else {
                    // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
                    __m128i next = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
                    next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
                    w[g % 4] = _mm_sha256msg2_epu32(next, w[(g + 3) % 4]);
                }
                __m128i wk = _mm_add_epi32(w[g % 4], k);
                // Two rounds give the new ABEF, and the old ABEF is by definition the new CDGH. So
                // the result goes into `cdgh`, and after the second pair of rounds both names are
                // right again.
                cdgh[r] = _mm_sha256rnds2_epu32(cdgh[r], abef[r], wk);
                // The instruction takes only the two low words of `wk`; this brings down the two
                // high ones for the next two rounds.
                wk = _mm_shuffle_epi32(wk, 0x0E);
                abef[r] = _mm_sha256rnds2_epu32(abef[r], cdgh[r], wk);
            }
        }
        for (int r = 0; r < Runs; ++r) {
            abef[r] = _mm_add_epi32(abef[r], abefBefore[r]);
            cdgh[r] = _mm_add_epi32(cdgh[r], cdghBefore[r]);
        }
    }
    for (int r = 0; r < Runs; ++r) {
        // Undoes the opening shuffle: the lanes return to memory order, a to d and then e to h.
        const __m128i feba = _mm_shuffle_epi32(abef[r], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[r], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[r]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[r] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

}  // namespace

namespace {
std::atomic<bool> gUse{true};
}

bool HasShaInstructions() {
    // The processor is asked once, at the first call, while the switch is read each time. Turning
    // it on can't make up for missing instructions.
    static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
                            __builtin_cpu_supports("ssse3");
    return has && gUse.load(std::memory_order_relaxed);
}

void UseShaInstructions(bool use) { gUse = use; }

void Sha256BlocksNi(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    std::uint32_t* states[1] = {state};
    const unsigned char* runs[1] = {data};
    Blocks<1>(states, runs, blocks);
}

// Both runs have the same number of blocks. The states must be distinct: each is loaded at the
// start and stored at the end, so a shared one would keep only the second result.
void Sha256BlocksNi2(std::uint32_t* first, const unsigned char* firstData, std::uint32_t* second,
                     const unsigned char* secondData, std::size_t blocks) {
    std::uint32_t* states[2] = {first, second};
    const unsigned char* runs[2] = {firstData, secondData};
    Blocks<2>(states, runs, blocks);
}

#else

bool HasShaInstructions() { return false; }
void UseShaInstructions(bool) {}
// Leaves the state untouched in this build, where HasShaInstructions is false and the portable
// routine does the work.
void Sha256BlocksNi(std::uint32_t*, const unsigned char*, std::size_t) {}
void Sha256BlocksNi2(std::uint32_t*, const unsigned char*, std::uint32_t*, const unsigned char*, std::size_t) {}

#endif

}  // namespace platform_detail
