// Splits onto a drive that follows its medium: drive a: is a loop device of the test's
// own, and "the next disk" is the next image in that same device, mounted at another
// place (as the desktop mounts by label), not mounted at all, or not there; and each
// disk formatted first when "Effacer support" is checked.
#include "CallGate.h"
#include "DriveLockHolder.h"
#include "FakeUDisks.h"
#include "FormatDialogs.h"
#include "LoopDrive.h"
#include "SplitSupport.h"

#include "MorcelFN.h"

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

using namespace storage;

namespace {

class MediaSplit : public SplitOnDisks {
protected:
    void SetUp() override {
        SplitOnDisks::SetUp();
        if (IsSkipped()) return;
        if (!LoopDrive::Available()) GTEST_SKIP() << "loop devices need root";
        ASSERT_TRUE(loop.emplace().Ok());
        noBus.emplace();
    }
    void TearDown() override {
        SplitOnDisks::TearDown();
        noBus.reset();
        loop.reset();
    }
    // Drive a: is the loop device itself, whatever is in it.
    void OpenWindowsOnTheReader() {
        ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
        ProgramWindows::SetUp();
    }
    // The user takes the disk out and puts disk `i` in; the desktop mounts it by its label
    // (or not at all when `label` is empty).
    void Change(int i, const std::string& label) {
        loop->Eject();
        loop->Insert(i);
        if (!label.empty()) loop->MountAt(label);
    }
    // The piece set as it lies on the images, piece n on disk n - 1.
    std::string Joined(int count) {
        std::string joined;
        for (int n = 1; n <= count; ++n) joined += loop->ReadOn(n - 1, PieceFileName(n));
        return joined;
    }

    std::optional<LoopDrive> loop;
    std::optional<NoSystemBus> noBus;
};

TEST_F(MediaSplit, TheNextDiskMountedElsewhereGetsTheNextPiece) {
    loop->AddExt2("DISQUE1");
    loop->AddExt2("DISQUE2");
    ASSERT_TRUE(loop->Insert(0));
    const std::string first = loop->MountAt("DISQUE1");
    OpenWindowsOnTheReader();
    // More than one floppy holds, less than two.
    const std::string source = RandomBytes(1'800'000, 11);
    const std::string path = MakeSource(source);
    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [this] { Change(1, "DISQUE2"); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(watch.statuses, StatusesOf(2, 2, 2));
    ExpectIdle();

    ASSERT_TRUE(loop->Eject());
    ExpectSameBytes(Joined(2), source);
    EXPECT_EQ(loop->FilesOn(0), PieceFiles(1, false));
    EXPECT_EQ(loop->FilesOn(1), PieceFiles(2, true));
    EXPECT_EQ(loop->ReadOn(1, CountFileName()), CountBytes(2));
    // Nothing went into the first disk's directory once the disk was out.
    EXPECT_TRUE(std::filesystem::is_empty(first));
}

TEST_F(MediaSplit, AnEmptyDriveIsReportedAndTheSameDiskAskedAgain) {
    loop->AddExt2("DISQUE1");
    loop->AddExt2("DISQUE2");
    ASSERT_TRUE(loop->Insert(0));
    loop->MountAt("DISQUE1");
    OpenWindowsOnTheReader();
    const std::string source = RandomBytes(1'800'000, 12);
    const std::string path = MakeSource(source);
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [this] { loop->Eject(); }));
    boxes.Expect(DiskProblem("Impossible de créer a:\\rapport.bin.002 : aucun disque n'est prêt dans l'unité.\n"
                             "La disquette n°2 va être redemandée."));
    boxes.Expect(Prompt(2, [this] { Change(1, "DISQUE2"); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    ASSERT_TRUE(loop->Eject());
    ExpectSameBytes(Joined(2), source);
    EXPECT_EQ(loop->FilesOn(1), PieceFiles(2, true));
}

// A disk that another split writes to, reached by it through a folder on its mount
// point: refused with that split named, and asked again; taken once the other lets go.
TEST_F(MediaSplit, ADiskWrittenByAnotherSplitIsRefusedNamingItsHolder) {
    loop->AddExt2("DISQUE1");
    loop->AddExt2("DISQUE2");
    ASSERT_TRUE(loop->Insert(0));
    const std::string first = loop->MountAt("DISQUE1");
    ASSERT_FALSE(first.empty());
    const std::string second = first.substr(0, first.size() - 1) + "2";
    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device() + ";f=" + second).c_str(), 1);
    ProgramWindows::SetUp();
    const std::string source = RandomBytes(1'800'000, 13);
    const std::string path = MakeSource(source);
    std::optional<DriveLockHolder> other;
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [&] {
        Change(1, "DISQUE2");
        DriveLockHolder::Options options;
        options.use = true;
        other.emplace("f:\\", options);
    }));
    // The holder's process is known once it runs.
    BoxScript::Box refused = DiskProblem("");
    refused.fits = [&](const std::string& text) {
        return other && other->Used() &&
               text == "Impossible de créer a:\\rapport.bin.002 : le disque est déjà en cours d'écriture par un "
                       "autre découpage du Morcelor (programme test_media_spli, utilisateur root, processus " +
                           std::to_string(other->Pid()) + ").\nLa disquette n°2 va être redemandée.";
    };
    refused.action = [&] { other.reset(); };
    boxes.Expect(refused);
    boxes.Expect(Prompt(2));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    ASSERT_TRUE(loop->Eject());
    ExpectSameBytes(Joined(2), source);
    EXPECT_EQ(loop->FilesOn(1), PieceFiles(2, true));
}

TEST_F(MediaSplit, ADiskThatIsInButNotMountedIsMountedThroughUDisks) {
    if (!PrivateBus::Available()) GTEST_SKIP() << "no dbus-daemon";
    UDisksOnPrivateBus onBus;
    ASSERT_TRUE(onBus.Start(loop->Device(), loop->Base()));
    FakeUDisks& udisks = onBus.UDisks();
    loop->AddExt2("DISQUE1");
    loop->AddExt2("DISQUE2");
    ASSERT_TRUE(loop->Insert(0));
    loop->MountAt("DISQUE1");
    OpenWindowsOnTheReader();
    const std::string source = RandomBytes(1'800'000, 13);
    const std::string path = MakeSource(source);
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    std::vector<std::string> mountedAtPrompt2{"not asked"};
    boxes.Expect(Prompt(2, [&, this] {
        mountedAtPrompt2 = loop->MountPoints();
        Change(1, "");
    }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    // Each disk let go through UDisks2 once its files were on it: the first before the
    // next prompt, the last after its count file. The disk it mounted itself is mounted
    // again before each read-back: of its piece, then of the count file and the list
    // written once the piece's checksum was known.
    EXPECT_TRUE(mountedAtPrompt2.empty()) << mountedAtPrompt2.front();
    EXPECT_TRUE(loop->MountPoints().empty());
    const auto methods = udisks.Methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "Mount " + loop->Device()), 3);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "Unmount " + loop->Device()), 4);
    EXPECT_EQ(loop->ReadOn(1, CountFileName()), CountBytes(2));
    ASSERT_TRUE(loop->Eject());
    ExpectSameBytes(Joined(2), source);
}

// Stopped at a prompt with the last disk, full, still in the reader: the end looks at it,
// finds no room for the count file and the list, and lets it go before its box asks for
// another disk, so that the user can pull it out clean.
TEST_F(MediaSplit, TheFullDiskIsLetGoBeforeTheEndAsksForAnother) {
    if (!PrivateBus::Available()) GTEST_SKIP() << "no dbus-daemon";
    UDisksOnPrivateBus onBus;
    ASSERT_TRUE(onBus.Start(loop->Device(), loop->Base()));
    loop->AddExt2("DISQUE1");
    loop->AddExt2("DISQUE2");
    ASSERT_TRUE(loop->Insert(0));
    loop->MountAt("DISQUE1");
    OpenWindowsOnTheReader();
    const std::string source = RandomBytes(1'800'000, 17);
    const std::string path = MakeSource(source);
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [] { Form1->BitBtn4->Click(); }));
    boxes.Expect(StopQuestion(IDYES));
    std::vector<std::string> mountedWhenAsked{"not asked"};
    boxes.Expect(AskDiskForSetEnd(1, 2, IDOK, [&, this] {
        mountedWhenAsked = loop->MountPoints();
        Change(1, "");
    }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    EXPECT_TRUE(mountedWhenAsked.empty()) << mountedWhenAsked.front();
    EXPECT_TRUE(loop->MountPoints().empty());
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), StoppedStatus(2, 1, 2));
    EXPECT_EQ(loop->ReadOn(1, CountFileName()), CountBytes(1));
    ASSERT_TRUE(loop->Eject());
    ExpectSameBytes(loop->ReadOn(0, PieceFileName(1)), source.substr(0, loop->ReadOn(0, PieceFileName(1)).size()));
}

// Closing the window mid-split ends the program without a question, but first what the
// last disk holds of the set goes and the medium is let go clean: nothing half-written or
// unchecked stays on the stick (no count file naming pieces that went), and no file
// system is left mounted (FAT would stay marked dirty). Caught inside the piece's
// write, or inside the count file's, before the disk's check.
struct CloseCase {
    const char* name;
    callgate::Call call;
    std::string (*file)();
};

std::ostream& operator<<(std::ostream& out, const CloseCase& c) { return out << c.name; }

const CloseCase kCloses[] = {
    {"MidPiece", callgate::Call::FlushRange, [] { return PieceFileName(2); }},
    {"MidCountFile", callgate::Call::Fsync, [] { return CountFileName(); }},
};

class ClosingMidSplit : public MediaSplit, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingMidSplit, LeavesNothingOfTheLastDiskAndReleasesIt) {
    if (!PrivateBus::Available()) GTEST_SKIP() << "no dbus-daemon";
    UDisksOnPrivateBus onBus;
    ASSERT_TRUE(onBus.Start(loop->Device(), loop->Base()));
    loop->AddExt2("DISQUE1");
    loop->AddExt2("DISQUE2");
    ASSERT_TRUE(loop->Insert(0));
    OpenWindowsOnTheReader();
    const std::string source = RandomBytes(1'800'000, 15);
    const std::string path = MakeSource(source);
    struct GateOpenedAtExit {
        ~GateOpenedAtExit() { callgate::Open(); }
    } gate;
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [this] {
        Change(1, "");
        callgate::Arm(GetParam().call, "/" + GetParam().file());
    }));
    Split(path);
    ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); })) << GetParam().file() << " was never written";
    // What the end of the program's message loop does once the window has closed.
    Application->BeginShutdown();
    callgate::Open();
    ASSERT_TRUE(WaitUntil([] { return !Application->ShuttingDown(); }));
    EXPECT_TRUE(boxes.Done());
    EXPECT_TRUE(WaitUntil([] { return !WorkerAlive(); }));
    // The program ends here: its windows go, still in their running look.
    ProgramWindows::TearDown();
    EXPECT_TRUE(loop->MountPoints().empty());
    EXPECT_EQ(loop->FilesOn(1), std::vector<std::string>{});
    ASSERT_TRUE(loop->Eject());
    EXPECT_EQ(loop->FilesOn(0), PieceFiles(1, false));
    const std::string first = loop->ReadOn(0, PieceFileName(1));
    ExpectSameBytes(first, source.substr(0, first.size()));
}

INSTANTIATE_TEST_SUITE_P(Split, ClosingMidSplit, ::testing::ValuesIn(kCloses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaSplit, EffacerSupportFormatsEachDiskBeforeItsPiece) {
    for (const char* label : {"DISQUE1", "DISQUE2"}) {
        const int i = loop->AddExt2(label);
        // Old files on each disk, that the format must take away.
        ASSERT_TRUE(loop->Insert(i));
        std::ofstream(loop->MountAt(label) + "/vieux.txt") << "ancien";
        ASSERT_TRUE(loop->Eject());
    }
    ASSERT_TRUE(loop->Insert(0));
    const std::string first = loop->MountAt("DISQUE1");
    OpenWindowsOnTheReader();
    Form1->CheckBox1->Checked = true;
    const std::string source = RandomBytes(1'800'000, 14);
    const std::string path = MakeSource(source);
    // The kernel here may lack FAT: ext2, mounted again where the old file system was.
    FormatSeen one, two;
    DriveFormatDialog(one, ChooseFormat("ext2", "MORCEAU1", true));
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    std::vector<std::string> mountedAtPrompt2{"not asked"};
    boxes.Expect(Prompt(2, [&] {
        // The format mounted it again without UDisks2: the program unmounted it itself.
        mountedAtPrompt2 = loop->MountPoints();
        Change(1, "DISQUE2");
        DriveFormatDialog(two, ChooseFormat("ext2", "MORCEAU2", true));
    }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    EXPECT_TRUE(one.shown);
    EXPECT_TRUE(two.shown);
    EXPECT_EQ(one.status.toStdString(), "Formatage terminé. Le disque est monté dans " + first + ".");
    // Owned by the main window, which takes no input while it is up.
    EXPECT_EQ(one.modality, Qt::WindowModal);
    EXPECT_TRUE(mountedAtPrompt2.empty()) << mountedAtPrompt2.front();
    EXPECT_TRUE(loop->MountPoints().empty());

    ASSERT_TRUE(loop->Eject());
    ExpectSameBytes(Joined(2), source);
    EXPECT_EQ(loop->FilesOn(0), PieceFiles(1, false));
    EXPECT_EQ(loop->FilesOn(1), PieceFiles(2, true));
    for (int i = 0; i < 2; ++i) {
        std::string label;
        EXPECT_TRUE(LoopDrive::Run({"e2label", loop->Image(i)}, &label));
        EXPECT_EQ(label, "MORCEAU" + std::to_string(i + 1) + "\n");
    }
}

}  // namespace
