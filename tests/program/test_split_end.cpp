// The end of a set and the disks that may take it: the list before the count file, a stop
// at a prompt that asks only for a disk with room, and disks the split must not write
// (full, or written by this very split already).
#include "CallGate.h"
#include "SplitSupport.h"

#include "MorcelFN.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

void PressStop() {
    EXPECT_TRUE(Form1->BitBtn4->Enabled());
    Form1->BitBtn4->Click();
}

bool Holds(const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// A disk that cannot take the disk's first piece is refused with a box that says why, and
// the same disk number is asked for again: never a piece of no byte, never a piece of this
// split over another.
enum class Refused { Full, GivenTwice };

struct RefusalCase {
    const char* name;
    Refused what;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class DiskRefusals : public SplitOnDisks, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DiskRefusals, AreToldAndTheSameDiskAskedAgain) {
    const RefusalCase& c = GetParam();
    for (int i = 0; i < 3; ++i) disks.AddRamDisk("256k");
    // A disk that another program filled.
    if (c.what == Refused::Full) {
        ASSERT_TRUE(disks.Fill(0, "filler"));
    }
    OpenWindows();
    const bool full = c.what == Refused::Full;
    // Full disk first: one piece on disk 2. Given twice: disk 1 comes back for disk 2.
    const std::string source = RandomBytes(full ? 100'000 : 300'000, 41);
    const std::string path = MakeSource(source);
    const int refusedDisk = full ? 1 : 2;
    const std::string why = full ? "Le disque qui est dans a:\\ est plein : il n'a pas de place pour un morceau.\n"
                                   "Insérez un autre disque pour la disquette n°1."
                                 : "Le disque qui est dans a:\\ est la disquette n°1 de ce découpage : ses morceaux y "
                                   "sont déjà.\nInsérez un autre disque pour la disquette n°2.";
    WindowWatch watch;
    BoxScript boxes;
    if (!full) boxes.Expect(Prompt(1));
    // The disk in the drive stays in for the disk asked for.
    boxes.Expect(Prompt(refusedDisk));
    boxes.Expect(DiskProblem(why));
    boxes.Expect(Prompt(refusedDisk, [this] { disks.Insert(1); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    if (full) {
        EXPECT_EQ(disks.Files(0), std::vector<std::string>{"filler"});
        EXPECT_EQ(disks.Files(1), PieceFiles(1, true));
        EXPECT_EQ(ReadFile(disks.PathOn(1, PieceFileName(1))), source);
        EXPECT_EQ(CountOn(disks, 1), CountBytes(1));
        EXPECT_EQ(watch.statuses.back(), "Découpage terminé. 1 disques utilisés.");
    } else {
        EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
        EXPECT_EQ(disks.Files(1), PieceFiles(2, true));
        ExpectSameBytes(ReadPieceSet(disks, InOrder(2)).joined, source);
        EXPECT_EQ(CountOn(disks, 1), CountBytes(2));
        ExpectChecksumList(disks, 1, InOrder(2), &source);
        EXPECT_EQ(watch.statuses.back(), "Découpage terminé. 2 disques utilisés.");
    }
    // Refused before it started: no disk is told as started that took nothing.
    EXPECT_EQ(watch.statuses, StatusesOf(full ? 1 : 2, full ? 1 : 2, full ? 1 : 2));
}

INSTANTIATE_TEST_SUITE_P(Split, DiskRefusals,
                         ::testing::Values(RefusalCase{"FullDisk", Refused::Full},
                                           RefusalCase{"SameDiskGivenTwice", Refused::GivenTwice}),
                         [](const auto& info) { return std::string(info.param.name); });

// "Stoppe" at a prompt, disks 1 and 2 filled by their pieces: the count file and the list
// go on the disk in the drive when it has room and is none of the set's (the user asked
// first, as it was never confirmed), else a disk with room is asked for; the status
// counts that disk and names it.
enum class InDrive { LastDiskLeftIn, FreshDisk, FirstDiskPutBack };

struct PromptStopCase {
    const char* name;
    int prompt;   // the disk asked for when "Stoppe" is pressed
    InDrive inDrive;
};

std::ostream& operator<<(std::ostream& out, const PromptStopCase& c) { return out << c.name; }

const PromptStopCase kPromptStops[] = {
    {"Prompt2LastDiskLeftIn", 2, InDrive::LastDiskLeftIn},
    {"Prompt2FreshDisk", 2, InDrive::FreshDisk},
    {"Prompt3LastDiskLeftIn", 3, InDrive::LastDiskLeftIn},
    {"Prompt3FreshDisk", 3, InDrive::FreshDisk},
    {"Prompt3FirstDiskPutBack", 3, InDrive::FirstDiskPutBack},
};

class PromptStop : public SplitOnDisks, public ::testing::WithParamInterface<PromptStopCase> {};

TEST_P(PromptStop, AsksOnlyForADiskWithRoomAndNamesIt) {
    const PromptStopCase& c = GetParam();
    for (int i = 0; i < 3; ++i) disks.AddRamDisk("256k");
    OpenWindows();
    const std::string source = RandomBytes(650'000, 43);
    const std::string path = MakeSource(source);
    const int done = c.prompt - 1;   // disks counted
    const int next = c.prompt;       // the disk that takes the set's end
    WindowWatch watch;
    BoxScript boxes;
    for (int n = 1; n < c.prompt; ++n) boxes.Expect(Prompt(n, [this, n] { disks.Insert(n - 1); }));
    boxes.Expect(Prompt(c.prompt, [&] {
        if (c.inDrive == InDrive::FreshDisk) disks.Insert(next - 1);
        if (c.inDrive == InDrive::FirstDiskPutBack) disks.Insert(0);
        PressStop();
    }));
    boxes.Expect(StopQuestion(IDYES));
    if (c.inDrive == InDrive::FreshDisk) boxes.Expect(OfferDiskInDrive(done, next));
    else boxes.Expect(AskDiskForSetEnd(done, next, IDOK, [this, next] { disks.Insert(next - 1); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    for (int n = 1; n <= done; ++n) EXPECT_EQ(disks.Files(n - 1), std::vector<std::string>{PieceFileName(n)});
    EXPECT_EQ(disks.Files(next - 1), (std::vector<std::string>{CountFileName(), ListFileName()}));
    EXPECT_EQ(CountOn(disks, next - 1), CountBytes(done));
    ExpectChecksumList(disks, next - 1, InOrder(done), nullptr);
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), StoppedStatus(next, done, next));
}

INSTANTIATE_TEST_SUITE_P(Split, PromptStop, ::testing::ValuesIn(kPromptStops),
                         [](const auto& info) { return std::string(info.param.name); });

// The set's end as a kill would leave it at each of its steps (the step held): no count
// file without its whole list, and a list there whole or not at all. Let go, the set ends
// whole; stopped there, it ends as a stopped set.
struct EndStepCase {
    const char* name;
    std::string heldFile;   // its flush is held
    bool stop;
};

std::ostream& operator<<(std::ostream& out, const EndStepCase& c) { return out << c.name; }

const EndStepCase kEndSteps[] = {
    {"ListBeingWritten", kSourceName + ".shatmp", false},
    {"CountBeingWritten", kSourceName + ".mcl", false},
    {"StopWhileTheListIsWritten", kSourceName + ".shatmp", true},
    {"StopWhileTheCountIsWritten", kSourceName + ".mcl", true},
};

class SetEndSteps : public SplitOnDisks, public ::testing::WithParamInterface<EndStepCase> {};

TEST_P(SetEndSteps, NeverLeaveACountWithoutItsWholeList) {
    const EndStepCase& c = GetParam();
    disks.AddRamDisk("256k");
    disks.AddRamDisk("256k");
    OpenWindows();
    const std::string source = RandomBytes(300'000, 47);
    const std::string path = MakeSource(source);
    struct GateOpenedAtExit {
        ~GateOpenedAtExit() { callgate::Open(); }
    } gate;
    std::jthread release;
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [&] {
        disks.Insert(1);
        callgate::Arm(callgate::Call::Fsync, "/" + c.heldFile);
    }));
    if (c.stop) {
        BoxScript::Box question = StopQuestion(IDYES);
        // The end waits for the held step: let go a little after "Oui".
        question.action = [&release] {
            release = std::jthread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                callgate::Open();
            });
        };
        boxes.Expect(question);
    }
    Split(path);
    ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); })) << c.heldFile << " was never flushed";
    // What a kill now would leave on disk 2.
    const std::vector<std::string> files = disks.Files(1);
    const std::string list = ReadFile(disks.PathOn(1, ListFileName()));
    if (Holds(files, CountFileName())) {
        EXPECT_TRUE(Holds(files, ListFileName())) << "a count file without its list";
    }
    if (Holds(files, ListFileName())) {
        // Whole: both pieces' lines and the whole file's.
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;
        EXPECT_TRUE(list.size() > kSourceName.size() + 3 &&
                    list.compare(list.size() - kSourceName.size() - 3, std::string::npos, "  " + kSourceName + "\n") == 0)
            << list;
    }
    if (c.stop) PressStop();
    else callgate::Open();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
    if (c.stop) {
        // Disk 2 never counted: its piece is gone, and the set's end names piece 1 alone.
        EXPECT_EQ(disks.Files(1), (std::vector<std::string>{CountFileName(), ListFileName()}));
        EXPECT_EQ(CountOn(disks, 1), CountBytes(1));
        ExpectChecksumList(disks, 1, InOrder(1), nullptr);
        EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), StoppedStatus(2, 1, 2));
    } else {
        EXPECT_EQ(disks.Files(1), PieceFiles(2, true));
        EXPECT_EQ(CountOn(disks, 1), CountBytes(2));
        ExpectChecksumList(disks, 1, InOrder(2), &source);
        EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), "Découpage terminé. 2 disques utilisés.");
    }
}

INSTANTIATE_TEST_SUITE_P(Split, SetEndSteps, ::testing::ValuesIn(kEndSteps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
