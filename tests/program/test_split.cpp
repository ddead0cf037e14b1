// Splits onto real disks: the piece set, the count file, the window's reports, and the
// disks that cannot take their piece.
#include "SplitSupport.h"

#include "MorcelFN.h"
#include "MorcelT.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST_F(SplitOnDisks, ThreeFloppiesHoldTheSourceBitForBitAndTheLastOneTheCount) {
    for (int i = 0; i < 3; ++i) disks.AddFloppy();
    const std::uint64_t fresh = disks.FreeBytes(0);
    OpenWindows();
    // Larger than two floppies, so that the first two fill up and a third is needed.
    const std::string source = RandomBytes(3'200'000, 1);
    const std::string path = MakeSource(source);
    WindowWatch watch;
    BoxScript boxes;
    for (int n = 1; n <= 3; ++n) boxes.Expect(Prompt(n, [this, n] { disks.Insert(n - 1); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    for (const MessageBoxRequest& r : boxes.Requests()) EXPECT_TRUE(r.fromWorker) << r.text;

    const PieceSet set = ReadPieceSet(disks, InOrder(3));
    ExpectSameBytes(set.joined, source);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(disks.Files(n - 1), PieceFiles(n, n == 3)) << "disk " << n;
    EXPECT_EQ(CountOn(disks, 2), std::string("\x03\x00\x00\x00", 4));
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("disk " + std::to_string(n));
        // ext2 maps a large file with blocks of its own, so the disk fills up before the
        // free space measured is written: the copy ends on "disk full", the piece keeps
        // what went in, and the exact join shows the next disk went on from the next byte.
        EXPECT_LT(set.sizes[n - 1], fresh);
        EXPECT_TRUE(TakesNoMore(disks, n - 1, PieceFileName(n)));
    }

    EXPECT_EQ(watch.statuses, StatusesOf(3, 3, 3));
    EXPECT_EQ(Form1->ProgressBar1->Max(), static_cast<int>(source.size()));
    const int first = static_cast<int>(set.sizes[0]), second = first + static_cast<int>(set.sizes[1]);
    EXPECT_EQ(watch.positions, (std::vector<int>{first, second, static_cast<int>(source.size())}));
    ExpectIdle();
}


// A source size, or a piece size, against the capacity of a fresh disk (what one file can
// hold on it) and its allocation unit: disks * capacity + units * unit + bytes.
struct Amount {
    int disks = 0, units = 0, bytes = 0;
    std::uint64_t Of(std::uint64_t capacity, std::uint64_t unit) const {
        return static_cast<std::uint64_t>(disks * static_cast<std::int64_t>(capacity) +
                                          units * static_cast<std::int64_t>(unit) + bytes);
    }
};

enum class Medium { RamDisk, Floppy };

struct SizesCase {
    const char* name;
    Medium medium;
    Amount source;
    std::vector<Amount> pieces;   // piece n on disk n; the count file on the last one
    bool firstDiskFull = false;
    const char* ramDiskSize = "256k";
};

std::ostream& operator<<(std::ostream& out, const SizesCase& c) { return out << c.name; }

// The worker holds back one allocation unit on the last disk so that the count file fits
// beside the last piece: on a fresh disk the largest source that needs only that disk is
// its capacity less one unit. Anything more sends the held-back bytes to one more disk.
const SizesCase kSizes[] = {
    {"EmptySource", Medium::RamDisk, {}, {}},
    {"OneDiskLessOneUnit", Medium::RamDisk, {1, -1, 0}, {{1, -1, 0}}},
    {"OneByteMoreHoldsBackAUnit", Medium::RamDisk, {1, -1, 1}, {{1, -1, 0}, {0, 0, 1}}},
    // Exactly a disk's capacity takes two disks: the held-back unit goes with the count.
    {"ExactlyOneDisk", Medium::RamDisk, {1, 0, 0}, {{1, -1, 0}, {0, 1, 0}}},
    // Only the last piece holds back: the first one fills its disk.
    {"OneDiskAndOneByte", Medium::RamDisk, {1, 0, 1}, {{1, 0, 0}, {0, 0, 1}}},
    {"TwoDisksLessOneUnit", Medium::RamDisk, {2, -1, 0}, {{1, 0, 0}, {1, -1, 0}}},
    {"FullDiskGetsAnEmptyPiece", Medium::RamDisk, {0, 0, 5000}, {{}, {0, 0, 5000}}, true},
    // Free space past 4 GiB must not wrap around to the few bytes above it.
    {"MoreThanFourGigabytesFree", Medium::RamDisk, {0, 0, 100000}, {{0, 0, 100000}}, false, "4194312k"},
    // A floppy's capacity is below its free space (ext2 maps a large file with blocks of
    // its own): the count file must still find room.
    {"FloppyFilledToTheLastBlockByTheLastPiece", Medium::Floppy, {1, 0, 0}, {{1, -1, 0}, {0, 1, 0}}},
    {"FloppyWithOneBlockLeftForTheCount", Medium::Floppy, {1, -1, 0}, {{1, -1, 0}}},
};

class PieceSizes : public SplitOnDisks, public ::testing::WithParamInterface<SizesCase> {};

TEST_P(PieceSizes, FollowTheDisksAndTheCountFileEndsTheSet) {
    const SizesCase& c = GetParam();
    const int used = static_cast<int>(c.pieces.size());
    const int drives = std::max(used, 1);
    for (int i = 0; i < drives; ++i) c.medium == Medium::Floppy ? disks.AddFloppy() : disks.AddRamDisk(c.ramDiskSize);
    // A spare disk measures the capacity: a file filled until not one byte more fits.
    std::uint64_t capacity = 0;
    const auto measured = [](const Amount& a) { return a.disks != 0; };
    if (measured(c.source) || std::any_of(c.pieces.begin(), c.pieces.end(), measured)) {
        const int spare = c.medium == Medium::Floppy ? disks.AddFloppy() : disks.AddRamDisk(c.ramDiskSize);
        ASSERT_TRUE(disks.Fill(spare, "filler"));
        capacity = ReadFile(disks.PathOn(spare, "filler")).size();
    }
    const std::uint64_t unit = disks.Unit(0);
    if (c.firstDiskFull) {
        ASSERT_TRUE(disks.Fill(0, "filler"));
    }
    OpenWindows();

    const std::string source = RandomBytes(c.source.Of(capacity, unit), 2);
    const std::string path = MakeSource(source);
    WindowWatch watch;
    BoxScript boxes;
    for (int n = 1; n <= used; ++n) boxes.Expect(Prompt(n, [this, n] { disks.Insert(n - 1); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());

    const PieceSet set = ReadPieceSet(disks, InOrder(used));
    ExpectSameBytes(set.joined, source);
    std::vector<std::uint64_t> expected;
    for (const Amount& a : c.pieces) expected.push_back(a.Of(capacity, unit));
    EXPECT_EQ(set.sizes, expected) << "capacity " << capacity << ", unit " << unit;
    // The count file lies on the disk in the drive at the end: the last one used.
    const int last = drives - 1;
    EXPECT_EQ(CountOn(disks, last), CountBytes(used));
    for (int i = 0; i < drives; ++i) {
        std::vector<std::string> files = i < used ? PieceFiles(i + 1, i == last) : std::vector<std::string>{};
        if (used == 0 && i == 0) files = {CountFileName()};
        if (c.firstDiskFull && i == 0) files.insert(files.begin(), "filler");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(disks.Files(i), files) << "disk " << i + 1;
    }
    ASSERT_FALSE(watch.statuses.empty());
    EXPECT_EQ(watch.statuses.back(), "Découpage terminé. " + std::to_string(used) + " disques utilisés.");
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Split, PieceSizes, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });


// A disk that cannot take its piece is reported, and the same disk number asked again.
enum class Spoil { Ejected, WriteProtected, WriteBackFails };

struct ProblemCase {
    const char* name;
    Spoil spoil;
    std::vector<std::string> why;   // parts of the worker's report
};

std::ostream& operator<<(std::ostream& out, const ProblemCase& c) { return out << c.name; }

const ProblemCase kProblems[] = {
    {"DriveEmpty", Spoil::Ejected,
     {"Impossible de créer a:\\rapport.bin.002 : aucun disque n'est prêt dans l'unité.",
      "La disquette n°2 va être redemandée."}},
    {"DiskWriteProtected", Spoil::WriteProtected,
     {"Impossible de créer a:\\rapport.bin.002 : le disque est protégé en écriture.",
      "La disquette n°2 va être redemandée."}},
    {"DataNeverReachesTheDisk", Spoil::WriteBackFails,
     {"L'écriture de a:\\rapport.bin.002 a échoué", "Le morceau a été effacé ; la disquette n°2 va être redemandée."}},
};

class DiskProblems : public SplitOnDisks, public ::testing::WithParamInterface<ProblemCase> {};

TEST_P(DiskProblems, AreReportedAndTheSameDiskIsAskedAgain) {
    const ProblemCase& c = GetParam();
    disks.AddFloppy();
    // The image of this one sits on a tmpfs too small for the piece.
    const int bad = c.spoil == Spoil::WriteBackFails ? disks.AddFailingFloppy("300k") : disks.AddFloppy();
    const int good = disks.AddFloppy();
    OpenWindows();
    const std::string source = RandomBytes(2'000'000, 3);
    const std::string path = MakeSource(source);
    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    boxes.Expect(Prompt(2, [&] {
        if (c.spoil == Spoil::Ejected) disks.Eject();
        else disks.Insert(bad, c.spoil == Spoil::WriteProtected);
    }));
    BoxScript::Box problem = DiskProblem(c.why[0]);
    // Nothing of the piece is left: not on the disk, nor in the bare drive directory.
    problem.action = [this] { EXPECT_EQ(FilesIn(disks.DriveDir()), std::vector<std::string>{}); };
    boxes.Expect(problem);
    boxes.Expect(Prompt(2, [&] { disks.Insert(good); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    const std::vector<std::string> seen = boxes.Seen();
    ASSERT_GE(seen.size(), 3u);
    for (const std::string& part : c.why) EXPECT_NE(seen[2].find(part), std::string::npos) << seen[2];

    ExpectSameBytes(ReadPieceSet(disks, {0, good}).joined, source);
    EXPECT_EQ(disks.Files(bad), std::vector<std::string>{});
    EXPECT_EQ(disks.Files(good), PieceFiles(2, true));
    EXPECT_EQ(CountOn(disks, good), CountBytes(2));
    // The failed pass is neither reported as done nor counted.
    EXPECT_EQ(watch.statuses, StatusesOf(2, 2, 2));
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Split, DiskProblems, ::testing::ValuesIn(kProblems),
                         [](const auto& info) { return std::string(info.param.name); });


// Refusals come before any disk is asked for: a plain directory stands for drive a:.
class SplitStart : public SplitOnDisks {
protected:
    void SetUp() override { OpenWindowsOnDirectory(); }
};

enum class Source { None, Missing, InMissingDirectory, Directory, NotAFileName, Unreadable, Locked, TooLarge };

struct RefusalCase {
    const char* name;
    Source source;
    std::string why;   // with "%" for the path
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

const RefusalCase kRefusals[] = {
    {"NoPath", Source::None, "Indiquez d'abord le fichier à découper."},
    {"NoSuchFile", Source::Missing, "Le fichier « % » est introuvable."},
    {"NoSuchDirectory", Source::InMissingDirectory, "Le fichier « % » est introuvable."},
    {"Directory", Source::Directory, "« % » est un dossier, pas un fichier."},
    {"PathEndsWithASlash", Source::NotAFileName, "« % » ne désigne pas un fichier."},
    {"NoRightToRead", Source::Unreadable, "Vous n'avez pas le droit de lire le fichier « % »."},
    {"BeingSplitElsewhere", Source::Locked,
     "Le fichier « % » est déjà en cours de découpage dans une autre fenêtre du Morcelor."},
    {"TwoGigabytes", Source::TooLarge,
     "Le fichier « % » est trop gros : le découpage est limité aux fichiers de moins de 2 Go."},
};

class StartRefusals : public SplitStart, public ::testing::WithParamInterface<RefusalCase> {};

// True when nobody holds the file open with a lock: the program let go of it.
bool Unlocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Runs with the rights of an ordinary user until destroyed: root reads every file.
class OrdinaryUser {
public:
    OrdinaryUser() : ok_(::seteuid(65534) == 0) {}
    ~OrdinaryUser() {
        if (ok_ && ::seteuid(0) != 0) std::abort();
    }
    bool Ok() const { return ok_; }

private:
    bool ok_;
};

TEST_P(StartRefusals, AreToldAndTheWindowStaysIdle) {
    const RefusalCase& c = GetParam();
    const std::string file = disks.Base() + "/" + kSourceName;
    std::string path;
    int lock = -1;
    switch (c.source) {
    case Source::None: break;
    case Source::Missing: path = disks.Base() + "/absent.bin"; break;
    case Source::InMissingDirectory: path = disks.Base() + "/absent/rapport.bin"; break;
    case Source::Directory: path = disks.Base(); break;
    case Source::NotAFileName: path = disks.Base() + "/absent/"; break;
    case Source::Unreadable:
        path = MakeSource("secret");
        ::chmod(path.c_str(), 0);
        break;
    case Source::Locked:
        path = MakeSource("déjà pris");
        lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        break;
    case Source::TooLarge:
        path = MakeSource("");
        ASSERT_EQ(::truncate(path.c_str(), 2147483648LL), 0);   // sparse
        break;
    }
    std::string why = c.why;
    if (auto at = why.find('%'); at != std::string::npos) why.replace(at, 1, path);

    if (c.source == Source::Unreadable && !OrdinaryUser().Ok()) GTEST_SKIP() << "cannot act as an ordinary user";

    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect({"Le Morcelor", why, MB_OK | MB_ICONSTOP, IDOK});
    Form1->Edit1->Text = path;
    {
        std::optional<OrdinaryUser> user;
        if (c.source == Source::Unreadable) user.emplace();
        Form1->BitBtn1->Click();
    }
    EXPECT_TRUE(boxes.Done());
    for (const MessageBoxRequest& r : boxes.Requests()) {
        EXPECT_EQ(r.owner, Form1->Handle());
        EXPECT_FALSE(r.fromWorker);
    }
    ExpectIdle();
    EXPECT_EQ(watch.statuses, std::vector<std::string>{});
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), "");
    EXPECT_FALSE(WorkerAlive());
    EXPECT_EQ(FilesIn(disks.DriveDir()), std::vector<std::string>{});
    if (lock >= 0) {
        ::close(lock);
    } else if (::access(file.c_str(), F_OK) == 0) {
        EXPECT_TRUE(Unlocked(file));
    }
}

INSTANTIATE_TEST_SUITE_P(Split, StartRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest source below 2 GiB is taken: the first disk is asked for (and the split
// stopped there).
TEST_F(SplitStart, JustBelowTwoGigabytesIsAccepted) {
    const std::string path = MakeSource("");
    ASSERT_EQ(::truncate(path.c_str(), 2147483647LL), 0);
    BoxScript boxes;
    boxes.Expect(Prompt(1, [] { Form1->BitBtn4->Click(); })).Expect(StopQuestion(IDYES));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(Form1->ProgressBar1->Max(), 2147483647);
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), "Découpage terminé. 0 disques utilisés.");
    EXPECT_EQ(FilesIn(disks.DriveDir()), std::vector<std::string>{CountFileName()});
    EXPECT_EQ(ReadFile(disks.DriveDir() + "/" + CountFileName()), CountBytes(0));
    ExpectIdle();
}

TEST(PieceNames, HaveAtLeastThreeDigitsAndAtMostSix) {
    struct Case { int disk; const char* name; };
    const Case cases[] = {
        {1, "a:\\rapport.doc.001"},       {9, "a:\\rapport.doc.009"},         {10, "a:\\rapport.doc.010"},
        {99, "a:\\rapport.doc.099"},      {100, "a:\\rapport.doc.100"},       {999, "a:\\rapport.doc.999"},
        {1000, "a:\\rapport.doc.1000"},   {999999, "a:\\rapport.doc.999999"}, {1000000, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PieceName("a:\\", "rapport.doc", c.disk), c.name) << c.disk;
    EXPECT_EQ(CountFileName("a:\\", "rapport.doc"), "a:\\rapport.doc.mcl");
}

}  // namespace
