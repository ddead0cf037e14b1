#include <platform/Hash.h>

#include "Sha256Blocks.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Whole blocks into a state: with the processor's instructions, or in plain code. Either
// way the state is ours, so that a run copies, goes back to a mark and resumes.
void Blocks(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    if (blocks == 0) return;
    if (platform_detail::HasShaInstructions()) platform_detail::Sha256BlocksNi(state, data, blocks);
    else platform_detail::Sha256BlocksPortable(state, data, blocks);
}

}  // namespace

TSha256::TSha256() { Reset(); }

void TSha256::Reset() {
    std::copy(std::begin(kInitial), std::end(kInitial), state_);
    length_ = 0;
}

// Completes a pending part block from the front of `bytes`, and hashes it once whole.
void TSha256::Fill(const unsigned char*& bytes, std::size_t& size) {
    const std::size_t used = length_ % 64;
    if (used == 0) return;
    const std::size_t take = std::min(size, 64 - used);
    std::memcpy(pending_ + used, bytes, take);
    bytes += take;
    size -= take;
    length_ += take;
    if (used + take == 64) Blocks(state_, pending_, 1);
}

void TSha256::Add(const void* data, std::size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    Fill(bytes, size);
    if (size == 0) return;
    Blocks(state_, bytes, size / 64);
    const std::size_t rest = size % 64;
    std::memcpy(pending_, bytes + size - rest, rest);
    length_ += size;
}

bool TSha256::BothAtOnce() { return platform_detail::HasShaInstructions(); }

void TSha256::AddToBoth(TSha256& first, TSha256& second, const void* data, std::size_t size) {
    if (!BothAtOnce() || &first == &second) {
        first.Add(data, size);
        if (&first != &second) second.Add(data, size);
        return;
    }
    // Each run completes its own pending block first: from there on each reads whole
    // blocks of the same bytes, from its own offset.
    auto firstBytes = static_cast<const unsigned char*>(data);
    auto secondBytes = firstBytes;
    std::size_t firstSize = size, secondSize = size;
    first.Fill(firstBytes, firstSize);
    second.Fill(secondBytes, secondSize);
    const std::size_t both = std::min(firstSize, secondSize) / 64;
    platform_detail::Sha256BlocksNi2(first.state_, firstBytes, second.state_, secondBytes, both);
    const std::size_t done = both * 64;
    first.length_ += done;
    second.length_ += done;
    first.Add(firstBytes + done, firstSize - done);
    second.Add(secondBytes + done, secondSize - done);
}

AnsiString TSha256::HexDigest() const {
    // Finished on a copy, so that the run can go on.
    TSha256 end = *this;
    const std::uint64_t bits = length_ * 8;
    unsigned char tail[72] = {0x80};
    const std::size_t used = length_ % 64;
    const std::size_t padding = (used < 56 ? 56 : 120) - used;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    end.Add(tail, padding + 8);
    static const char hex[] = "0123456789abcdef";
    AnsiString text(64, '0');
    for (int i = 0; i < 32; ++i) {
        const auto byte = static_cast<unsigned char>(end.state_[i / 4] >> (24 - 8 * (i % 4)));
        text[static_cast<std::size_t>(2 * i)] = hex[byte >> 4];
        text[static_cast<std::size_t>(2 * i + 1)] = hex[byte & 0xf];
    }
    return text;
}
