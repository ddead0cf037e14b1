// A file system that holds no file past a size (FAT's 4 GiB): a piece ends at the cap,
// and the disk takes the next pieces while it has room.
#include "FileSizeCap.h"
#include "SplitSupport.h"

#include "MorcelFN.h"

#include <ostream>
#include <utility>

namespace {

enum class Stop { None, NoBetweenPieces, YesBetweenPieces };

// Ram disks of 256 KiB (262144 bytes free, 4096-byte units).
struct CapCase {
    const char* name;
    std::uint64_t cap;
    std::uint64_t source;
    // Piece n: the disk it lies on (from 0) and its size.
    std::vector<std::pair<int, std::uint64_t>> pieces;
    Stop stop = Stop::None;
    // The bar's position once the first piece is on the disk: "Stoppe" is pressed there.
    int stopAt = 0;
};

std::ostream& operator<<(std::ostream& out, const CapCase& c) { return out << c.name; }

const CapCase kCaps[] = {
    // 100000 bytes take 25 units: 57344 bytes are left after two pieces, two units of them
    // held back for the count file and the list.
    {"BelowTheFreeSpace", 100'000, 245'000, {{0, 100'000}, {0, 100'000}, {0, 45'000}}},
    {"EqualToTheBytesLeft", 100'000, 200'000, {{0, 100'000}, {0, 100'000}}},
    {"AboveTheFreeSpace", 1'000'000, 400'000, {{0, 262'144}, {1, 137'856}}},
    {"SeveralPiecesThenASecondDisk", 100'000, 400'000,
     {{0, 100'000}, {0, 100'000}, {0, 57'344}, {1, 100'000}, {1, 42'656}}},
    // The last piece would take the last units: they go to the next disk with the count
    // file and the list.
    {"TheUnitsOfTheCountFileAndTheListHeldBack", 100'000, 257'344,
     {{0, 100'000}, {0, 100'000}, {0, 49'152}, {1, 8'192}}},
    // Writing a disk moves the bar half its way, reading it back the other half.
    {"StopNoBetweenTwoPieces", 100'000, 245'000, {{0, 100'000}, {0, 100'000}, {0, 45'000}}, Stop::NoBetweenPieces,
     50'000},
    // A disk counts once read back: piece 1, not yet checked, goes with the stop.
    {"StopYesBetweenTwoPieces", 100'000, 250'000, {}, Stop::YesBetweenPieces, 50'000},
};

std::string UsedText(int disks, int pieces) {
    return "Découpage terminé. " + std::to_string(disks) + " disques utilisés" +
           (disks != pieces ? ", " + std::to_string(pieces) + " morceaux." : std::string("."));
}

class FileSizeCaps : public SplitOnDisks, public ::testing::WithParamInterface<CapCase> {};

TEST_P(FileSizeCaps, EndPiecesAndTheDiskTakesMoreWhileItHasRoom) {
    const CapCase& c = GetParam();
    for (int i = 0; i < 3; ++i) disks.AddRamDisk("256k");
    OpenWindows();
    const std::string source = RandomBytes(c.source, 31);
    const std::string path = MakeSource(source);
    const int diskCount = c.pieces.empty() ? 1 : c.pieces.back().first + 1;
    const int pieceCount = static_cast<int>(c.pieces.size());

    WindowWatch watch;
    BoxScript boxes;
    for (int n = 1; n <= diskCount; ++n) boxes.Expect(Prompt(n, [this, n] { disks.Insert(n - 1); }));
    if (c.stop != Stop::None) {
        boxes.Expect(StopQuestion(c.stop == Stop::YesBetweenPieces ? IDYES : IDNO));
        // The window is told of piece 1 while piece 2 is not yet begun.
        watch.onPosition = [&](int position) {
            if (position == c.stopAt) Form1->BitBtn4->Click();
        };
    }
    {
        FileSizeCap cap(c.cap);
        ASSERT_TRUE(cap.Ok());
        Split(path);
        ASSERT_TRUE(WaitForEnd());
    }
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();

    std::string joined;
    std::vector<std::vector<std::string>> files(3);
    std::vector<int> diskOfPiece;
    for (int n = 1; n <= pieceCount; ++n) {
        const auto [disk, size] = c.pieces[n - 1];
        diskOfPiece.push_back(disk);
        const std::string bytes = ReadFile(disks.PathOn(disk, PieceFileName(n)));
        EXPECT_EQ(bytes.size(), size) << "piece " << n;
        EXPECT_LE(bytes.size(), c.cap) << "piece " << n;
        joined += bytes;
        files[disk].push_back(PieceFileName(n));
    }
    // A split stopped before any disk counted leaves nothing, count file included.
    const bool setEnd = pieceCount > 0 || c.stop != Stop::YesBetweenPieces;
    if (setEnd) {
        files[diskCount - 1].push_back(CountFileName());
        files[diskCount - 1].push_back(ListFileName());
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(disks.Files(i), files[i]) << "disk " << i + 1;
    EXPECT_EQ(CountOn(disks, diskCount - 1), setEnd ? CountBytes(pieceCount) : std::string());
    if (c.stop == Stop::YesBetweenPieces) {
        ExpectSameBytes(joined, source.substr(0, joined.size()));
    } else {
        ExpectSameBytes(joined, source);
    }
    if (setEnd)
        ExpectChecksumList(disks, diskCount - 1, diskOfPiece, c.stop == Stop::YesBetweenPieces ? nullptr : &source);
    // The status line counts disks: each disk is read back once its pieces are on it.
    std::vector<std::string> statuses{"Découpage en cours..."};
    if (c.stop == Stop::YesBetweenPieces) statuses.push_back("Disquette 1 en cours.");
    for (int n = 1; n <= pieceCount; ++n) {
        const std::string disk = "Disquette " + std::to_string(c.pieces[n - 1].first + 1);
        const bool firstOnDisk = n == 1 || c.pieces[n - 2].first != c.pieces[n - 1].first;
        const bool lastOnDisk = n == pieceCount || c.pieces[n].first != c.pieces[n - 1].first;
        if (firstOnDisk) statuses.push_back(disk + " en cours.");
        if (lastOnDisk) {
            statuses.push_back(disk + " : vérification…");
            statuses.push_back(disk + " terminée.");
        }
    }
    // A stop tells the set incomplete; here no disk had counted, so no count file was written.
    statuses.push_back(c.stop == Stop::YesBetweenPieces ? StoppedStatus(0, 0, 0)
                                                         : UsedText(pieceCount == 0 ? 0 : diskCount, pieceCount));
    EXPECT_EQ(watch.statuses, c.stop == Stop::YesBetweenPieces ? Stopping(statuses) : statuses);
}

INSTANTIATE_TEST_SUITE_P(Split, FileSizeCaps, ::testing::ValuesIn(kCaps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
