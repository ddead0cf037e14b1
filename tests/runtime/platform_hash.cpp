// SHA-256 from the crypto library: the digests of the standard's own examples, in parts of
// any size, and a copy that the running hash can go back to.
#include <platform/Hash.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kAbc = "abc";
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kTwoBlocksDigest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
const std::string kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

}  // namespace

TEST(Sha256, GivesTheStandardsDigestsWhateverThePartsAre) {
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
}

TEST(Sha256, ADigestLeavesTheRunGoingAndACopyGoesOnAlone) {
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
