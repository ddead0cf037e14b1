// SHA-256's compression over whole 64-byte blocks (layer-internal): one run, or two at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform_detail {

// Whether the processor has the SHA instructions (and what they need besides).
bool HasShaInstructions();
// `blocks` blocks of `data` into `state`, in plain code: any processor.
void Sha256BlocksPortable(std::uint32_t* state, const unsigned char* data, std::size_t blocks);
// The same with the SHA instructions.
void Sha256BlocksNi(std::uint32_t* state, const unsigned char* data, std::size_t blocks);
// The same for two runs at once: their rounds interleave, and the processor carries out
// one's while the other's wait on their results.
void Sha256BlocksNi2(std::uint32_t* first, const unsigned char* firstData, std::uint32_t* second,
                     const unsigned char* secondData, std::size_t blocks);

}  // namespace platform_detail
