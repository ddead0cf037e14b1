// SHA-256, with the processor's SHA instructions and in plain code: the
// digests of the standard's own examples, in parts of any size, a copy that the running
// hash can go back to, and two runs of the same bytes hashed at once.
#include "Pattern.h"

#include <platform/Hash.h>
#include <runtime/ShaChoice.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace {

const std::string kAbc = "abc";
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kTwoBlocksDigest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
const std::string kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The library's one-shot digest: a reference that shares no code with ours.
std::string LibraryDigest(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "failed";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

// Each case runs with the SHA instructions (where the processor has them) and without.
class Sha256 : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { platform_detail::UseShaInstructions(GetParam()); }
    void TearDown() override { platform_detail::UseShaInstructions(true); }
};

INSTANTIATE_TEST_SUITE_P(Code, Sha256, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Instructions" : "PlainCode";
                         });

}  // namespace

TEST_P(Sha256, GivesTheStandardsDigestsWhateverThePartsAre) {
    EXPECT_EQ(TSha256().HexDigest(), kEmptyDigest);
    for (std::size_t part : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
        TSha256 hash;
        for (std::size_t at = 0; at < kTwoBlocks.size(); at += part)
            hash.Add(kTwoBlocks.data() + at, std::min(part, kTwoBlocks.size() - at));
        EXPECT_EQ(hash.HexDigest(), kTwoBlocksDigest) << "parts of " << part;
    }
    TSha256 million;
    const std::string thousand(1000, 'a');
    for (int i = 0; i < 1000; ++i) million.Add(thousand.data(), thousand.size());
    EXPECT_EQ(million.HexDigest(), kMillionADigest);
    // Every length around the padding's edges (55, 56, 63, 64 bytes into a block).
    const std::string bytes = Pattern(300);
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        TSha256 hash;
        hash.Add(bytes.data(), size);
        ASSERT_EQ(hash.HexDigest(), LibraryDigest(bytes.substr(0, size))) << size << " bytes";
    }
}

TEST_P(Sha256, ADigestLeavesTheRunGoingAndACopyGoesOnAlone) {
    TSha256 hash;
    hash.Add("ab", 2);
    TSha256 snapshot(hash);
    EXPECT_NE(hash.HexDigest(), kAbcDigest);
    hash.Add("c", 1);
    EXPECT_EQ(hash.HexDigest(), kAbcDigest);
    EXPECT_EQ(hash.HexDigest(), kAbcDigest);

    // Back to the snapshot, by assignment: what came after it is gone.
    hash.Add("zzz", 3);
    hash = snapshot;
    hash.Add("c", 1);
    EXPECT_EQ(hash.HexDigest(), kAbcDigest);
    // The snapshot did not move meanwhile.
    snapshot.Add("c", 1);
    EXPECT_EQ(snapshot.HexDigest(), kAbcDigest);

    TSha256 moved(std::move(snapshot));
    EXPECT_EQ(moved.HexDigest(), kAbcDigest);
    hash.Reset();
    EXPECT_EQ(hash.HexDigest(), kEmptyDigest);
}

// Two runs fed the same bytes at once, each with bytes of its own before them (as a
// piece's run starts afresh while the whole file's is part way into a block): the digests
// of two runs fed one after the other, for every mix of part blocks and whole ones.
TEST_P(Sha256, TwoRunsAtOnceGiveEachRunsOwnDigest) {
    const std::string shared = Pattern(64 * 300 + 77);
    std::string own = Pattern(120);
    std::reverse(own.begin(), own.end());
    const std::size_t befores[] = {0, 1, 55, 63, 64, 65, 100};
    const std::size_t sizes[] = {0, 1, 63, 64, 65, 128, 64 * 300 + 77};
    for (const std::size_t firstBefore : befores) {
        for (const std::size_t secondBefore : befores) {
            for (const std::size_t size : sizes) {
                SCOPED_TRACE(testing::Message() << firstBefore << " and " << secondBefore << " bytes before "
                                                << size << " shared");
                TSha256 first, second;
                first.Add(own.data(), firstBefore);
                second.Add(own.data() + 3, secondBefore);
                TSha256::AddToBoth(first, second, shared.data(), size);
                // Then on again, with the runs' bytes shared in parts.
                TSha256::AddToBoth(first, second, shared.data(), 70);
                const std::string tail = shared.substr(0, size) + shared.substr(0, 70);
                ASSERT_EQ(first.HexDigest(), LibraryDigest(own.substr(0, firstBefore) + tail));
                ASSERT_EQ(second.HexDigest(), LibraryDigest(own.substr(3, secondBefore) + tail));
            }
        }
    }
    // One run given as both is fed once.
    TSha256 alone;
    TSha256::AddToBoth(alone, alone, kAbc.data(), kAbc.size());
    EXPECT_EQ(alone.HexDigest(), kAbcDigest);
}
