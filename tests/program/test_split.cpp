// Splits onto real disks: the piece set, the count file, the window's reports, and the
// disks that cannot take their piece.
#include "CallGate.h"
#include "DriveLockHolder.h"
#include "LoopDrive.h"
#include "SplitSupport.h"

#include "MorcelFN.h"
#include "MorcelT.h"

#include <platform/Hash.h>
#include <runtime/DrivePaths.h>
#include <storage/DriveTable.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    ExpectChecksumList(disks, 2, InOrder(3), &source);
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
    const int all = static_cast<int>(source.size());
    // The bar only moves forward, and stands exactly at each disk's end on its way;
    // positions during a piece lie between.
    EXPECT_TRUE(std::is_sorted(watch.positions.begin(), watch.positions.end()));
    std::vector<int> atDiskEnds;
    std::copy_if(watch.positions.begin(), watch.positions.end(), std::back_inserter(atDiskEnds),
                 [&](int p) { return p == first || p == second || p == all; });
    EXPECT_EQ(atDiskEnds, (std::vector<int>{first, second, all}));
    ExpectIdle();
}


// A disk of an older set of the same name keeps no count file that would end the new
// set early; files of other sets stay.
TEST_F(SplitOnDisks, ACountFileOfAnOlderSetIsRemovedFromADiskThatTakesAPiece) {
    for (int i = 0; i < 3; ++i) disks.AddRamDisk("256k");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WriteFile(disks.PathOn(i, CountFileName()), CountBytes(i + 1)));
        ASSERT_TRUE(WriteFile(disks.PathOn(i, "autre.bin.mcl"), CountBytes(1)));
    }
    OpenWindows();
    const std::string source = RandomBytes(600'000, 5);
    const std::string path = MakeSource(source);
    BoxScript boxes;
    for (int n = 1; n <= 3; ++n) boxes.Expect(Prompt(n, [this, n] { disks.Insert(n - 1); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectSameBytes(ReadPieceSet(disks, InOrder(3)).joined, source);
    for (int n = 1; n <= 2; ++n)
        EXPECT_EQ(disks.Files(n - 1), (std::vector<std::string>{"autre.bin.mcl", PieceFileName(n)})) << "disk " << n;
    EXPECT_EQ(disks.Files(2), PieceFiles(3, true));
    EXPECT_EQ(CountOn(disks, 2), CountBytes(3));
    ExpectIdle();
}

// A name of the set already taken on a disk by a link is never written through: a link
// under a piece's name makes the disk unusable as it is, one under the count file's name
// goes as an older count would. What they point to, outside the disk, stays as it was.
TEST_F(SplitOnDisks, LinksUnderTheSetsNamesAreNeverWrittenThrough) {
    disks.AddFloppy();
    const int linked = disks.AddFloppy();
    const int good = disks.AddFloppy();
    const std::string outside = disks.Base() + "/dehors.txt";
    ASSERT_TRUE(WriteFile(outside, "à garder"));
    ASSERT_EQ(::symlink(outside.c_str(), disks.PathOn(linked, PieceFileName(2)).c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), disks.PathOn(good, CountFileName()).c_str()), 0);
    OpenWindows();
    const std::string source = RandomBytes(2'000'000, 9);
    const std::string path = MakeSource(source);
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    boxes.Expect(Prompt(2, [&] { disks.Insert(linked); }));
    boxes.Expect(DiskProblem("Impossible de créer a:\\" + PieceFileName(2) +
                             " : ce nom est déjà pris sur le disque par un lien ou par un fichier spécial, qui n'a "
                             "pas été touché. Retirez-le du disque, ou insérez-en un autre.\n"
                             "La disquette n°2 va être redemandée."));
    boxes.Expect(Prompt(2, [&] { disks.Insert(good); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(ReadFile(outside), "à garder");
    EXPECT_EQ(disks.Files(linked), std::vector<std::string>{PieceFileName(2)});
    EXPECT_EQ(disks.Files(good), PieceFiles(2, true));
    struct stat count {};
    ASSERT_EQ(::lstat(disks.PathOn(good, CountFileName()).c_str(), &count), 0);
    EXPECT_TRUE(S_ISREG(count.st_mode));
    EXPECT_EQ(CountOn(disks, good), CountBytes(2));
    ExpectSameBytes(ReadPieceSet(disks, {0, good}).joined, source);
    ExpectIdle();
}

// A source that changes ends the split: the pieces would join into no version of the
// file. Between two pieces, or while one is written: that piece is then dropped, since no
// count will name it, and the user is told so.
enum class Change { Grows, Shrinks, RewrittenInPlace };

struct ChangeCase {
    const char* name;
    Change change;
    bool inAPiece;
    std::string why;
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

const std::string kModified = "Le fichier d'origine a été modifié pendant le découpage.\n";
const std::string kDropped = "Le morceau n°2, incomplet, a été effacé.\n";
const std::string kOnlyOne = "Le découpage est incomplet : seul le morceau 1 est complet.";

const ChangeCase kChanges[] = {
    {"Grows", Change::Grows, false, kModified + kOnlyOne},
    {"Shrinks", Change::Shrinks, false, kModified + kOnlyOne},
    {"RewrittenInPlace", Change::RewrittenInPlace, false, kModified + kOnlyOne},
    {"ShrinksInAPiece", Change::Shrinks, true,
     "Le fichier d'origine a raccourci pendant le découpage.\n" + kDropped + kOnlyOne},
    {"RewrittenInPlaceInAPiece", Change::RewrittenInPlace, true, kModified + kDropped + kOnlyOne},
};

class SourceChanges : public SplitOnDisks, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SourceChanges, EndTheSplitIncompleteWithTheCountOfWholePieces) {
    const ChangeCase& c = GetParam();
    for (int i = 0; i < 3; ++i) disks.AddRamDisk("256k");
    OpenWindows();
    const std::string source = RandomBytes(600'000, 6);
    const std::string path = MakeSource(source);
    const auto change = [&] {
        switch (c.change) {
        case Change::Grows: EXPECT_TRUE(WriteFile(path, source + RandomBytes(500'000, 7))); break;
        // In a piece: past the first piece, in the middle of the second.
        case Change::Shrinks: EXPECT_EQ(::truncate(path.c_str(), c.inAPiece ? 300'000 : 100), 0); break;
        case Change::RewrittenInPlace: {
            std::string other = source;
            other[source.size() - 1] = static_cast<char>(~other.back());
            EXPECT_TRUE(WriteFile(path, other));
            break;
        }
        }
    };
    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    boxes.Expect(Prompt(2, [&] {
        if (!c.inAPiece) change();
        disks.Insert(1);
    }));
    // While the worker waits for the window to show the piece's start.
    if (c.inAPiece)
        watch.onStatus = [&](const std::string& text) {
            if (text == "Disquette 2 en cours.") change();
        };
    // Shown over a window already back to rest.
    boxes.Expect({"Le Morcelor", c.why, MB_OK | MB_ICONSTOP, IDOK, [this] { ExpectIdle(); }});
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(boxes.Seen().back(), "Le Morcelor|" + c.why);
    const PieceSet first = ReadPieceSet(disks, {0});
    ExpectSameBytes(first.joined, source.substr(0, first.joined.size()));
    EXPECT_EQ(disks.Files(1), (std::vector<std::string>{CountFileName(), ListFileName()}));
    EXPECT_EQ(CountOn(disks, 1), CountBytes(1));
    ASSERT_FALSE(watch.statuses.empty());
    // Disk 2 took the count file and the list: it counts, and the status says where they are.
    EXPECT_EQ(watch.statuses.back(),
              "Découpage incomplet. 2 disques utilisés, 1 morceaux. Le fichier de compte est sur la disquette n°2.");
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Split, SourceChanges, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// A source changed after its pieces were written and before the disk's check, with its
// modification time put back, is still found out (its change time moved): the split ends
// incomplete, and the disk is not blamed for the difference.
TEST_F(SplitOnDisks, ASourceChangedBeforeTheDisksCheckIsNotBlamedOnTheDisk) {
    for (int i = 0; i < 2; ++i) disks.AddRamDisk("256k");
    OpenWindows();
    const std::string source = RandomBytes(400'000, 8);
    const std::string path = MakeSource(source);
    const std::string why = kModified + "Le morceau n°2, non vérifié, a été effacé.\n" + kOnlyOne;
    WindowWatch watch;
    // While the worker waits for the window to show that disk 2's check begins: its
    // piece is written whole, and the source's stamp was last looked at after that.
    watch.onStatus = [&](const std::string& text) {
        if (text != "Disquette 2 : vérification…") return;
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "modifié", 8, 300'000), 8);
        ::close(fd);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    boxes.Expect(Prompt(2, [this] { disks.Insert(1); }));
    boxes.Expect({"Le Morcelor", why, MB_OK | MB_ICONSTOP, IDOK});
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    const std::string first = ReadPieceSet(disks, {0}).joined;
    ExpectSameBytes(first, source.substr(0, first.size()));
    EXPECT_EQ(disks.Files(1), (std::vector<std::string>{CountFileName(), ListFileName()}));
    EXPECT_EQ(CountOn(disks, 1), CountBytes(1));
    ExpectIdle();
}

// A piece name the disk refuses is refused again by any disk: the split ends at once,
// saying which name and what to do, instead of asking for the same disk forever.
TEST_F(SplitOnDisks, ANameTheDiskRefusesEndsTheSplitAndSaysWhy) {
    disks.AddRamDisk("256k");
    OpenWindows();
    // A name of 252 bytes is a good file name; its pieces' names have 256.
    const std::string name = std::string(248, 'n') + ".bin";
    const std::string path = disks.Base() + "/" + name;
    ASSERT_TRUE(WriteFile(path, RandomBytes(10'000, 8)));
    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    const std::string why = "Le disque de a:\\ refuse le nom de fichier « " + name +
                            ".001 » : il est trop long ou contient un caractère interdit sur ce disque "
                            "(? : * \" < > | \\).\n"
                            "Renommez le fichier d'origine avec un nom plus court, sans ces caractères, puis "
                            "recommencez le découpage.\nLe découpage est incomplet : aucun morceau n'est complet.";
    boxes.Expect({"Le Morcelor", why, MB_OK | MB_ICONSTOP, IDOK});
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(boxes.Seen().back(), "Le Morcelor|" + why);
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{});
    ASSERT_FALSE(watch.statuses.empty());
    EXPECT_EQ(watch.statuses.back(), "Découpage incomplet. 0 disques utilisés. Aucun fichier de compte n'a été écrit.");
    ExpectIdle();
}

// Disks of a single allocation unit: holding units back for the count file and the list
// would leave every last piece empty. The last piece takes the unit, and the count file
// and the list ask for a disk with room.
TEST_F(SplitOnDisks, DisksOfOneUnitStillEndTheSplit) {
    for (int i = 0; i < 3; ++i) disks.AddRamDisk("4k");
    // The disk that takes the count file and the list needs a unit for each.
    disks.AddRamDisk("8k");
    const std::uint64_t unit = disks.Unit(0);
    ASSERT_EQ(disks.FreeBytes(0), unit);
    OpenWindows();
    const std::string source = RandomBytes(2 * unit + unit / 2, 9);
    const std::string path = MakeSource(source);
    WindowWatch watch;
    BoxScript boxes;
    for (int n = 1; n <= 3; ++n) boxes.Expect(Prompt(n, [this, n] { disks.Insert(n - 1); }));
    // Disk 3 is known to be full: no attempt on it, a disk with room is asked for at once.
    const BoxScript::Box ask = AskDiskForSetEnd(0, 4, IDOK, [this] { disks.Insert(3); });
    boxes.Expect(ask);
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(boxes.Seen().back(), "Le Morcelor|" + ask.text);
    const PieceSet set = ReadPieceSet(disks, InOrder(3));
    ExpectSameBytes(set.joined, source);
    EXPECT_EQ(set.sizes, (std::vector<std::uint64_t>{unit, unit, unit / 2}));
    EXPECT_EQ(disks.Files(3), (std::vector<std::string>{CountFileName(), ListFileName()}));
    EXPECT_EQ(CountOn(disks, 3), CountBytes(3));
    // Written at the end of the split, the list of a whole set still ends with the file's.
    ExpectChecksumList(disks, 3, InOrder(3), &source);
    // The disk that took them is one of the set: the status counts it.
    std::vector<std::string> statuses = StatusesOf(3, 3, 3);
    statuses.back() = "Découpage terminé. 4 disques utilisés, 3 morceaux.";
    EXPECT_EQ(watch.statuses, statuses);
    ExpectIdle();
}

// A source on the disk in the destination drive: that disk could not be changed for the
// next one while the source is open on it.
TEST_F(SplitOnDisks, ASourceOnTheDestinationDiskIsRefusedAtTheStart) {
    disks.AddRamDisk("256k");
    OpenWindows();
    const std::string path = disks.DriveDir() + "/" + kSourceName;
    ASSERT_TRUE(WriteFile(path, RandomBytes(10'000, 10)));
    const std::string why = "Le fichier « " + path +
                            " » est sur le disque de a:\\ : ce disque ne pourrait pas être changé pendant le "
                            "découpage.\nCopiez d'abord le fichier sur un autre disque, puis recommencez.";
    BoxScript boxes;
    boxes.Expect({"Le Morcelor", why, MB_OK | MB_ICONSTOP, IDOK});
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(boxes.Seen(), std::vector<std::string>{"Le Morcelor|" + why});
    ExpectIdle();
    EXPECT_FALSE(WorkerAlive());
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{kSourceName});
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
    std::vector<Amount> pieces;   // piece n on disk n; the count file and the list on the last one
    const char* ramDiskSize = "256k";
};

std::ostream& operator<<(std::ostream& out, const SizesCase& c) { return out << c.name; }

// The worker holds back allocation units on the last disk so that the count file (one
// unit) and the checksum list (one unit here) fit beside the last piece: on a fresh disk
// the largest source that needs only that disk is its capacity less two units. Anything
// more sends the held-back bytes to one more disk.
const SizesCase kSizes[] = {
    {"OneDiskLessTwoUnits", Medium::RamDisk, {1, -2, 0}, {{1, -2, 0}}},
    {"OneByteMoreHoldsBackTwoUnits", Medium::RamDisk, {1, -2, 1}, {{1, -2, 0}, {0, 0, 1}}},
    // Room for the count file but not for the list: the pair goes to one more disk.
    {"OneDiskLessOneUnit", Medium::RamDisk, {1, -1, 0}, {{1, -2, 0}, {0, 1, 0}}},
    // Exactly a disk's capacity takes two disks: the held-back units go with the count.
    {"ExactlyOneDisk", Medium::RamDisk, {1, 0, 0}, {{1, -2, 0}, {0, 2, 0}}},
    // Only the last piece holds back: the first one fills its disk.
    {"OneDiskAndOneByte", Medium::RamDisk, {1, 0, 1}, {{1, 0, 0}, {0, 0, 1}}},
    {"TwoDisksLessTwoUnits", Medium::RamDisk, {2, -2, 0}, {{1, 0, 0}, {1, -2, 0}}},
    // Free space past 4 GiB must not wrap around to the few bytes above it.
    {"MoreThanFourGigabytesFree", Medium::RamDisk, {0, 0, 100000}, {{0, 0, 100000}}, "4194312k"},
    // A floppy's capacity is below its free space (ext2 maps a large file with blocks of
    // its own): the count file and the list must still find room.
    {"FloppyFilledToTheLastBlockByTheLastPiece", Medium::Floppy, {1, 0, 0}, {{1, -2, 0}, {0, 2, 0}}},
    {"FloppyWithTwoBlocksLeftForTheCountAndTheList", Medium::Floppy, {1, -2, 0}, {{1, -2, 0}}},
};

class PieceSizes : public SplitOnDisks, public ::testing::WithParamInterface<SizesCase> {};

TEST_P(PieceSizes, FollowTheDisksAndTheCountFileEndsTheSet) {
    const SizesCase& c = GetParam();
    const int used = static_cast<int>(c.pieces.size());
    const int drives = used;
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
    ExpectChecksumList(disks, last, InOrder(used), &source);
    for (int i = 0; i < drives; ++i) {
        EXPECT_EQ(disks.Files(i), PieceFiles(i + 1, i == last)) << "disk " << i + 1;
    }
    ASSERT_FALSE(watch.statuses.empty());
    EXPECT_EQ(watch.statuses.back(), "Découpage terminé. " + std::to_string(used) + " disques utilisés.");
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Split, PieceSizes, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });


// A disk that cannot take its piece is reported, and the same disk number asked again.
enum class Spoil { Ejected, WriteProtected, WriteBackFails, WriteBackRefused };

struct ProblemCase {
    const char* name;
    Spoil spoil;
    std::vector<std::string> why;   // the worker's report, line by line
    // The drive directory was empty when the program started: the first disk is the
    // first thing ever mounted there.
    bool emptyAtStart = false;
    int refusal = 0;   // WriteBackRefused: the errno of the piece's first write-back
};

std::ostream& operator<<(std::ostream& out, const ProblemCase& c) { return out << c.name; }

const ProblemCase kProblems[] = {
    {"DriveEmpty", Spoil::Ejected,
     {"Impossible de créer a:\\rapport.bin.002 : aucun disque n'est prêt dans l'unité.",
      "La disquette n°2 va être redemandée."}},
    {"DriveEmptyThatHadNoDiskAtStart", Spoil::Ejected,
     {"Impossible de créer a:\\rapport.bin.002 : aucun disque n'est prêt dans l'unité.",
      "La disquette n°2 va être redemandée."},
     true},
    {"DiskWriteProtected", Spoil::WriteProtected,
     {"Impossible de créer a:\\rapport.bin.002 : le disque est protégé en écriture.",
      "La disquette n°2 va être redemandée."}},
    {"DataNeverReachesTheDisk", Spoil::WriteBackFails,
     {"L'écriture de a:\\rapport.bin.002 a échoué : le disque est plein.",
      "Le morceau a été effacé ; la disquette n°2 va être redemandée."}},
    {"StoreConnectionGone", Spoil::WriteBackRefused,
     {"L'écriture de a:\\rapport.bin.002 a échoué : le stockage ne répond plus : sa connexion a été coupée.",
      "Le morceau a été effacé ; la disquette n°2 va être redemandée."},
     false, ENOTCONN},
    {"FileReplacedOnTheStore", Spoil::WriteBackRefused,
     {"L'écriture de a:\\rapport.bin.002 a échoué : le fichier n'existe plus sur le stockage (il a été remplacé "
      "ou effacé ailleurs).",
      "Le morceau a été effacé ; la disquette n°2 va être redemandée."},
     false, ESTALE},
    {"ErrnoWithoutWords", Spoil::WriteBackRefused,
     {"L'écriture de a:\\rapport.bin.002 a échoué : erreur du système n°" + std::to_string(ENOLINK) + ".",
      "Le morceau a été effacé ; la disquette n°2 va être redemandée."},
     false, ENOLINK},
};

class DiskProblems : public SplitOnDisks, public ::testing::WithParamInterface<ProblemCase> {};

TEST_P(DiskProblems, AreReportedAndTheSameDiskIsAskedAgain) {
    const ProblemCase& c = GetParam();
    disks.AddFloppy();
    // The image of this one sits on a tmpfs too small for the piece.
    const int bad = c.spoil == Spoil::WriteBackFails ? disks.AddFailingFloppy("300k") : disks.AddFloppy();
    const int good = disks.AddFloppy();
    if (c.emptyAtStart) OpenWindowsOnDirectory();
    else OpenWindows();
    const std::string source = RandomBytes(2'000'000, 3);
    const std::string path = MakeSource(source);
    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    boxes.Expect(Prompt(2, [&] {
        if (c.spoil == Spoil::Ejected) disks.Eject();
        else disks.Insert(bad, c.spoil == Spoil::WriteProtected);
        if (c.spoil == Spoil::WriteBackRefused)
            callgate::FailNext(callgate::Call::FlushRange, "/" + PieceFileName(2), c.refusal);
    }));
    BoxScript::Box problem = DiskProblem(c.why[0] + "\n" + c.why[1]);
    // Nothing of the piece is left: not on the disk, nor in the bare drive directory.
    problem.action = [this] { EXPECT_EQ(FilesIn(disks.DriveDir()), std::vector<std::string>{}); };
    boxes.Expect(problem);
    boxes.Expect(Prompt(2, [&] { disks.Insert(good); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());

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

// A piece whose bytes change on the medium once it is written, as on a disk that loses
// what it was given: the check finds it, the piece goes, and the same disk number is
// asked for again. The worker is held in the piece's final flush while the test changes
// one byte of it under the page cache, which still holds the byte written: a check that
// read the cache would find nothing wrong.
TEST_F(SplitOnDisks, APieceThatDoesNotReadBackIsDeletedAndTheSameDiskAskedAgain) {
    for (int i = 0; i < 3; ++i) disks.AddFloppy();
    OpenWindows();
    const std::string source = RandomBytes(2'000'000, 7);
    const std::string path = MakeSource(source);
    struct GateOpenedAtExit {
        ~GateOpenedAtExit() { callgate::Open(); }
    } gate;
    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] {
        disks.Insert(0);
        callgate::Arm(callgate::Call::Fsync, "/" + PieceFileName(1));
    }));
    BoxScript::Box problem =
        DiskProblem("La disquette n°1 a été écrite, mais sa relecture ne correspond pas : le disque est défectueux, "
                    "ou sa capacité réelle est plus petite que celle qu'il annonce.\n"
                    "Le morceau a été effacé ; insérez un autre disque.");
    problem.action = [this] { EXPECT_EQ(disks.Files(0), std::vector<std::string>{}); };
    boxes.Expect(problem);
    boxes.Expect(Prompt(1, [this] { disks.Insert(1); }));
    boxes.Expect(Prompt(2, [this] { disks.Insert(2); }));
    Split(path);
    ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); })) << "piece 1 was never flushed";
    {
        const off_t at = 1'000'003;
        ASSERT_TRUE(disks.ChangeUnderTheCache(0, PieceFileName(1), at, static_cast<char>(~source[at])));
        // Through the file's pages, the byte is still the one written.
        const int fd = ::open(disks.PathOn(0, PieceFileName(1)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char cached = 0;
        EXPECT_EQ(::pread(fd, &cached, 1, at), 1);
        EXPECT_EQ(cached, source[at]) << "the change reached the page cache: the test would not show a cached read";
        ::close(fd);
    }
    callgate::Open();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());

    EXPECT_EQ(disks.Files(0), std::vector<std::string>{});
    EXPECT_EQ(disks.Files(1), PieceFiles(1, false));
    EXPECT_EQ(disks.Files(2), PieceFiles(2, true));
    EXPECT_EQ(CountOn(disks, 2), CountBytes(2));
    ExpectSameBytes(ReadPieceSet(disks, {1, 2}).joined, source);
    // The bytes of the rejected disk that read back before the difference went out of
    // the whole file's checksum with it.
    ExpectChecksumList(disks, 2, {1, 2}, &source);
    // The failed pass was checked, never reported done.
    std::vector<std::string> statuses = StatusesOf(2, 2, 2);
    statuses.insert(statuses.begin() + 1, {"Disquette 1 en cours.", "Disquette 1 : vérification…"});
    EXPECT_EQ(watch.statuses, statuses);
    ExpectIdle();
}


// Refusals come before any disk is asked for: a plain directory stands for drive a:.
class SplitStart : public SplitOnDisks {
protected:
    void SetUp() override { OpenWindowsOnDirectory(); }
};

enum class Source {
    None, Missing, InMissingDirectory, Directory, NotAFileName, Unreadable, Locked, Device, Pipe, Socket,
    DriveBeingWritten, Empty
};

struct RefusalCase {
    const char* name;
    Source source;
    std::string why;   // with "%" for the path
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

const RefusalCase kRefusals[] = {
    {"NoPath", Source::None, "Indiquez d'abord le fichier à découper."},
    // Nothing to cut: no count file alone on whatever disk is in the drive.
    {"EmptySource", Source::Empty, "Le fichier « % » est vide : il n'y a rien à découper."},
    {"NoSuchFile", Source::Missing, "Le fichier « % » est introuvable."},
    {"NoSuchDirectory", Source::InMissingDirectory, "Le fichier « % » est introuvable."},
    {"Directory", Source::Directory, "« % » est un dossier, pas un fichier."},
    {"PathEndsWithASlash", Source::NotAFileName, "« % » ne désigne pas un fichier."},
    {"NoRightToRead", Source::Unreadable, "Vous n'avez pas le droit de lire le fichier « % »."},
    {"BeingSplitElsewhere", Source::Locked,
     "Le fichier « % » est déjà en cours de découpage dans une autre fenêtre du Morcelor."},
    // Not regular files: no size tells what is left, and a pipe would hold the window.
    {"Device", Source::Device, "« % » est un périphérique, pas un fichier ordinaire : il ne peut pas être découpé."},
    {"NamedPipe", Source::Pipe, "« % » est un tube (FIFO), pas un fichier ordinaire : il ne peut pas être découpé."},
    {"Socket", Source::Socket, "« % » est une socket, pas un fichier ordinaire : il ne peut pas être découpé."},
    // Another window or process splits onto the same drive: named (@, this process).
    {"DriveBeingWrittenElsewhere", Source::DriveBeingWritten,
     "Le disque de a:\\ est déjà en cours d'écriture par un autre découpage du Morcelor (programme test_split, "
     "utilisateur root, processus @).\n"
     "Attendez la fin de celui-ci, ou choisissez une autre unité."},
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
    int driveLock = -1;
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
    case Source::Device: path = "/dev/zero"; break;
    case Source::Empty: path = MakeSource(""); break;
    case Source::DriveBeingWritten: {
        path = MakeSource("à découper");
        const TDriveLock held = LockDrive("a:\\");
        ASSERT_EQ(held.State, dlHeld);
        driveLock = held.Handle;
        break;
    }
    case Source::Pipe:
        path = file;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Source::Socket: {
        path = file;
        lock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(lock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        break;
    }
    }
    std::string why = c.why;
    if (auto at = why.find('%'); at != std::string::npos) why.replace(at, 1, path);
    if (auto at = why.find('@'); at != std::string::npos) why.replace(at, 1, std::to_string(::getpid()));

    if (c.source == Source::Unreadable && !OrdinaryUser().Ok()) GTEST_SKIP() << "cannot act as an ordinary user";

    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect({"Le Morcelor", why, MB_OK | MB_ICONSTOP, IDOK});
    Form1->Edit1->Text = path;
    {
        std::optional<OrdinaryUser> user;
        if (c.source == Source::Unreadable) user.emplace();
        Form1->BitBtn1->Click();
        // The source is checked off the GUI thread, still as that user.
        ASSERT_TRUE(WaitForEnd());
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
    UnlockDrive(driveLock);
    if (lock >= 0) {
        ::close(lock);
    } else if (c.source != Source::Pipe && ::access(file.c_str(), F_OK) == 0) {
        EXPECT_TRUE(Unlocked(file));
    }
}

INSTANTIATE_TEST_SUITE_P(Split, StartRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever keeps the split from holding the drive's writer lock, it does not start: a
// box says why, nothing is written, and the source is let go.
enum class LockHeldBy { OtherProcessOnBindMount, OtherUserThroughLink, OtherLetter, Nobody };

struct LockRefusalCase {
    const char* name;
    LockHeldBy holder;
    const char* why;
};

std::ostream& operator<<(std::ostream& out, const LockRefusalCase& c) { return out << c.name; }

// The holder named, its process at @.
const char* const kDriveBusy =
    "Le disque de a:\\ est déjà en cours d'écriture par un autre découpage du Morcelor (programme test_split, "
    "utilisateur root, processus @).\n"
    "Attendez la fin de celui-ci, ou choisissez une autre unité.";

const LockRefusalCase kLockRefusals[] = {
    {"HeldThroughABindMount", LockHeldBy::OtherProcessOnBindMount, kDriveBusy},
    // A user who may write the folder: one who may not holds nothing there.
    {"HeldByAnotherUserThroughALink", LockHeldBy::OtherUserThroughLink,
     "Le disque de a:\\ est déjà en cours d'écriture par un autre découpage du Morcelor (programme test_split, "
     "utilisateur nobody, processus @).\n"
     "Attendez la fin de celui-ci, ou choisissez une autre unité."},
    {"HeldUnderAnotherLetter", LockHeldBy::OtherLetter, kDriveBusy},
    // The drive cannot be known for its lock: not held, so no split.
    {"NotToBeHad", LockHeldBy::Nobody,
     "Le disque de a:\\ n'a pas pu être réservé pour ce découpage (dossier introuvable).\n"
     "Choisissez une autre unité."},
};

class LockRefusals : public SplitOnDisks, public ::testing::WithParamInterface<LockRefusalCase> {
protected:
    void SetUp() override {
        SplitOnDisks::SetUp();
        namespace fs = std::filesystem;
        fs::create_directories(disks.DriveDir());
        fs::create_directories(disks.Base() + "/lie");
        fs::create_directory_symlink(disks.DriveDir(), disks.Base() + "/lien");
        // Another user's process must reach the folders.
        for (const std::string& dir : {disks.Base(), disks.DriveDir()}) ::chmod(dir.c_str(), 0755);
        bound_ = ::mount(disks.DriveDir().c_str(), (disks.Base() + "/lie").c_str(), nullptr, MS_BIND, nullptr) == 0;
        ::setenv("MORCELOR_DRIVES",
                 ("a=" + disks.DriveDir() + ";b=" + disks.Base() + "/lie;c=" + disks.Base() + "/lien;d=" +
                  disks.DriveDir())
                     .c_str(),
                 1);
        ProgramWindows::SetUp();
    }
    void TearDown() override {
        storage::UseDriveTableForPaths();
        SplitOnDisks::TearDown();
        if (bound_) ::umount2((disks.Base() + "/lie").c_str(), MNT_DETACH);
    }
    bool bound_ = false;
};

TEST_P(LockRefusals, AreToldAndNothingIsWritten) {
    const LockRefusalCase& c = GetParam();
    if (c.holder == LockHeldBy::OtherProcessOnBindMount && !bound_) GTEST_SKIP() << "no bind mount here";
    const std::string path = MakeSource("à découper");
    std::optional<DriveLockHolder> holder;
    switch (c.holder) {
    case LockHeldBy::OtherProcessOnBindMount: {
        // A mount point's medium is locked when it is used.
        DriveLockHolder::Options options;
        options.use = true;
        holder.emplace("b:\\", options);
        break;
    }
    case LockHeldBy::OtherUserThroughLink:
        ASSERT_EQ(::chown(disks.DriveDir().c_str(), 65534, 65534), 0);
        holder.emplace("c:\\", 65534);
        break;
    case LockHeldBy::OtherLetter: holder.emplace("d:\\"); break;
    case LockHeldBy::Nobody:
        platform_detail::InstallDriveIdentifier([](const std::string&) { return std::nullopt; });
        break;
    }
    if (holder) {
        ASSERT_EQ(holder->State(), dlHeld);
    }

    std::string why = c.why;
    if (auto at = why.find('@'); at != std::string::npos && holder) why.replace(at, 1, std::to_string(holder->Pid()));

    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect({"Le Morcelor", why, MB_OK | MB_ICONSTOP, IDOK});
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    EXPECT_EQ(watch.statuses, std::vector<std::string>{});
    EXPECT_EQ(FilesIn(disks.DriveDir()), std::vector<std::string>{});
    EXPECT_TRUE(Unlocked(path));
    // Once the other split is over, this one may start: the refusal kept nothing.
    if (holder) {
        holder->Release();
        const TDriveLock free = LockDrive("a:\\");
        EXPECT_EQ(free.State, dlHeld);
        UnlockDrive(free.Handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Split, LockRefusals, ::testing::ValuesIn(kLockRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Sources of any size start (sparse here): the first disk is asked for, and the split
// stopped there. The bar's range is 32-bit, so a larger source counts in larger units.
struct LargeCase {
    const char* name;
    std::int64_t size;
    int barMax;
};

std::ostream& operator<<(std::ostream& out, const LargeCase& c) { return out << c.name; }

const LargeCase kLarge[] = {
    {"JustBelowTwoGigabytes", 2147483647LL, 2147483647},
    {"TwoGigabytes", 2147483648LL, 1073741824},
    {"FiveGigabytesAndOneByte", 5368709121LL, 1342177280},
};

class LargeSources : public SplitStart, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargeSources, StartAndTheBarHoldsTheirSize) {
    const LargeCase& c = GetParam();
    const std::string path = MakeSource("");
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    BoxScript boxes;
    boxes.Expect(Prompt(1, [] { Form1->BitBtn4->Click(); })).Expect(StopQuestion(IDYES));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(Form1->ProgressBar1->Max(), c.barMax);
    EXPECT_EQ(SourceSize, c.size);
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), StoppedStatus(0, 0, 0));
    // Stopped at the first prompt, before any disk was confirmed: nothing is written.
    EXPECT_EQ(FilesIn(disks.DriveDir()), std::vector<std::string>{});
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Split, LargeSources, ::testing::ValuesIn(kLarge),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressUnits, ReachTheBarsMaximumExactly) {
    EXPECT_EQ(ProgressUnits(1457664, 1457664), 1457664);
    EXPECT_EQ(ProgressUnits(0, 5368709121LL), 0);
    EXPECT_EQ(ProgressUnits(5368709121LL, 5368709121LL), 1342177280);
    EXPECT_EQ(ProgressUnits(4294967296LL, 5368709121LL), 1073741824);
    EXPECT_EQ(ProgressUnits(1LL << 62, 1LL << 62), INT_MAX / 2 + 1);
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
    EXPECT_EQ(ChecksumListName("a:\\", "rapport.doc"), "a:\\rapport.doc.sha256");
}

// The room the last disk holds back for the list is the list's size, past the pieces
// whose numbers take more digits too.
TEST(ChecksumLines, TheListsSizeIsKnownBeforeItsChecksums) {
    for (const std::string base : {"rapport.doc", "a\\b\nc.doc"}) {
        for (const int pieces : {0, 1, 2, 999, 1000, 1001, 10000, 12345}) {
            const std::vector<AnsiString> digests(static_cast<std::size_t>(pieces), AnsiString(64, 'f'));
            EXPECT_EQ(ChecksumListSize(base, pieces), ChecksumList(base, digests, AnsiString(64, 'e')).size())
                << base << ", " << pieces << " pieces";
        }
    }
}

// Each line of the list is byte for byte what the system's sha256sum prints for the
// same file, escapes included.
TEST(ChecksumLines, AreWhatSha256sumPrintsForTheSameFile) {
    const std::string names[] = {
        "rapport.doc.001", "mon rapport.doc", "a\\b.doc", "\\debut", "fin\\", "deux\nlignes",
        "retour\rchariot", "retour final\r", "\xe9t\xe9 latin-1.doc", "tout \\ \n \r \xff.001",
    };
    std::string base = (std::filesystem::temp_directory_path() / "morcelor-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(base.data()));
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{base};
    unsigned seed = 1;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A folder of its own, so that the file's name is the only one sha256sum sees.
        const std::string dir = base + "/" + std::to_string(seed);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        const std::string bytes = RandomBytes(1000 * seed, seed);
        ++seed;
        ASSERT_TRUE(WriteFile(dir + "/" + name, bytes));
        std::string printed;
        ASSERT_TRUE(LoopDrive::Run({"sh", "-c", "cd \"$1\" && sha256sum -- *", "sh", dir}, &printed)) << printed;
        TSha256 hash;
        hash.Add(bytes.data(), bytes.size());
        EXPECT_EQ(ChecksumLine(hash.HexDigest(), name), printed);
    }
}

}  // namespace
