// Splits onto real FAT media with the real UDisks2 daemon, as a user's desktop has them:
// drive a: is a loop device of the test's own and "the next disk" is the next FAT image
// in it (sticks pulled out and plugged in are scsi_debug disks: FatStickReplugged).
// Runs inside the user-mode kernel of tests/uml (real vfat, udevd, udisksd); CTest
// starts it through tests/uml/uml-run.sh --udisks.
#include "CallGate.h"
#include "FileSizeCap.h"
#include "FormatDialogs.h"
#include "LoopDrive.h"
#include "SplitSupport.h"

#include "MorcelFN.h"
#include "MorcelT.h"
#include "Recoller.h"

#include <forms/SystemEnd.h>
#include <platform/Forms.h>
#include <platform/Hash.h>

#include <runtime/GuiThread.h>

#include <storage/DriveTable.h>
#include <storage/MountTable.h>
#include <storage/UDisks.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

bool KernelHasVfat() {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, "\tvfat") == 0) return true;
    return false;
}

// How the disks get to the program.
enum class Arrival {
    MountedByDesktop,   // mounted through UDisks2 (Filesystem.Mount) before the prompt is answered
    LeftUnmounted,      // in the drive, not mounted: the program has UDisks2 mount it
    Erased,             // mounted by the desktop, then "Effacer support" formats it through UDisks2
};

struct FatCase {
    const char* name;
    std::vector<std::string> mkfs;   // mkfs.fat's options for the file system
    std::uint64_t imageBytes;
    int dirtyOffset;                 // the boot sector's byte holding the dirty flag
    Arrival arrival;
    std::string sourceName;
    // The source: `fullDisks` disks' free space, plus that of the last disk but `lastLeft`
    // bytes (a function of the allocation unit).
    int fullDisks;
    std::uint64_t (*lastLeft)(std::uint64_t free, std::uint64_t unit);
};

void PrintTo(const FatCase& c, std::ostream* os) { *os << c.name; }

std::string PrintCase(const testing::TestParamInfo<FatCase>& info) { return info.param.name; }

std::string Sha256Of(const std::string& bytes) {
    TSha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.HexDigest();
}

// The checksum list of a whole set of two pieces.
// The list a set of these pieces, in order, ends with.
std::string ListOf(const std::vector<std::string>& pieces) {
    std::string list, whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        list += ChecksumLine(Sha256Of(pieces[i]), PieceFileName(static_cast<int>(i) + 1));
        whole += pieces[i];
    }
    return list + ChecksumLine(Sha256Of(whole), kSourceName);
}

// A name of `units` ASCII characters ending in ".bin": FAT's longest name is 255 UTF-16
// units, which Linux also caps at 255 bytes.
std::string LongName(std::size_t units) {
    std::string name = "Morceaux de Rapport annuel ";
    while (name.size() < units - 4) name += static_cast<char>('a' + name.size() % 26);
    return name + ".bin";
}

// Not on the split tests' private disks: the test must see the mounts udisksd makes, so it
// stays in the kernel's one mount namespace.
class FatMedia : public ProgramWindows, public testing::WithParamInterface<FatCase> {
protected:
    void SetUp() override {
        if (!KernelHasVfat())
            GTEST_SKIP() << "no vfat in this kernel: these cases run inside the user-mode kernel "
                            "(tests/uml/uml-run.sh --udisks -- test_fat_media, as CTest does)";
        ASSERT_TRUE(LoopDrive::Available()) << "loop devices and mkfs.ext2 are needed";
        loop = &OpenDrive();
        ASSERT_TRUE(loop->Ok());
        ASSERT_FALSE(storage::udisks::BlockObject(loop->Device()).unreachable) << "UDisks2 is not on the system bus";
    }
    void TearDown() override {
        if (Form1) {
            // Whatever a failed case left behind ends without a real box.
            SetMessageBoxHook([](const MessageBoxRequest& r) -> std::optional<int> {
                switch (r.type & MB_TYPEMASK) {
                case MB_YESNO: return IDNO;
                case MB_RETRYCANCEL: return IDCANCEL;
                default: return IDOK;
                }
            });
            if (Form1->SplitThread) {
                ADD_FAILURE() << "the split was still under way at the end of the case";
                Form1->SplitFinished(nullptr);
            }
            EXPECT_TRUE(WaitUntil([] { return !platform_detail::AnyThreadRunning(); })) << "the worker never ended";
            SetMessageBoxHook({});
            ProgramWindows::TearDown();
        }
        ::unsetenv("MORCELOR_DRIVES");
        loop = nullptr;
        ownDrive.reset();
    }

    // The drive of the case: its own, unless the case shares one.
    virtual LoopDrive& OpenDrive() { return ownDrive.emplace(); }

    // A fresh FAT image with a known serial number (its UUID in UDisks2).
    int AddFat(const std::string& label, int n) {
        const int i = loop->AddBlank(GetParam().imageBytes);
        Format(loop->Image(i), label, n);
        return i;
    }
    // The case's file system on `target` (an image or a device), with serial number n.
    bool Format(const std::string& target, const std::string& label, int n) {
        std::vector<std::string> args{"mkfs.fat", "--mbr=n", "-n", label, "-i", Serial(n)};
        args.insert(args.end(), GetParam().mkfs.begin(), GetParam().mkfs.end());
        args.push_back(target);
        std::string out;
        const bool ok = LoopDrive::Run(args, &out);
        EXPECT_TRUE(ok) << out;
        return ok;
    }
    static std::string Serial(int n) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "1A2B3C%02X", n);
        return hex;
    }
    static std::string Uuid(int n) { return Serial(n).insert(4, "-"); }

    std::string BlockPath() const {
        return "/org/freedesktop/UDisks2/block_devices/" + fs::path(loop->Device()).filename().string();
    }
    // Disk i goes in; once UDisks2 knows it, the desktop mounts it (or not).
    void Change(int i) {
        ASSERT_TRUE(loop->Eject());
        ASSERT_TRUE(loop->Insert(i));
        LoopDrive::Run({"udevadm", "settle"});
        const std::string want = "s \"" + Uuid(i) + "\"\n";
        std::string got;
        for (int tries = 0; tries < 300 && got != want; ++tries) {
            if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            LoopDrive::Run({"busctl", "--system", "get-property", "org.freedesktop.UDisks2", BlockPath(),
                            "org.freedesktop.UDisks2.Block", "IdUUID"},
                           &got);
        }
        ASSERT_EQ(got, want) << "UDisks2 never saw disk " << i;
        if (GetParam().arrival == Arrival::LeftUnmounted) return;
        DesktopMount(i);
    }
    // The desktop mounts disk i, which is in the drive, through UDisks2.
    void DesktopMount(int i) {
        std::string mounted;
        ASSERT_TRUE(LoopDrive::Run({"busctl", "--system", "call", "org.freedesktop.UDisks2", BlockPath(),
                                    "org.freedesktop.UDisks2.Filesystem", "Mount", "a{sv}", "0"},
                                   &mounted))
            << mounted;
        EXPECT_EQ(mounted, "s \"/media/root/DISQUE" + std::to_string(i + 1) + "\"\n");
    }

    // Whether the file system of image i is marked as not cleanly unmounted.
    int DirtyFlag(int i) const {
        std::ifstream in(loop->Image(i), std::ios::binary);
        in.seekg(GetParam().dirtyOffset);
        return in.get() & 1;
    }

    // Free bytes and allocation unit of a fresh image, as the program measures them.
    std::pair<std::uint64_t, std::uint64_t> FreeSpaceOf(int i) {
        const std::string dir = loop->Base() + "/look";
        fs::create_directories(dir);
        std::pair<std::uint64_t, std::uint64_t> r{0, 0};
        if (!LoopDrive::Run({"mount", "-t", "vfat", "-o", "loop,ro", loop->Image(i), dir})) {
            ADD_FAILURE() << "cannot look into disk " << i;
            return r;
        }
        struct statvfs st {};
        if (::statvfs(dir.c_str(), &st) == 0) r = {st.f_bavail * st.f_frsize, st.f_frsize};
        ::umount2(dir.c_str(), 0);
        return r;
    }

    // The files of image i, with their bytes, through a read-only mount of its own (out of
    // the drive, or in it and unmounted).
    std::map<std::string, std::string> FilesOn(int i) {
        std::map<std::string, std::string> files;
        const std::string dir = loop->Base() + "/look";
        fs::create_directories(dir);
        if (!LoopDrive::Run({"mount", "-t", "vfat", "-o", "loop,ro,utf8", loop->Image(i), dir})) {
            ADD_FAILURE() << "cannot look into disk " << i;
            return files;
        }
        for (const auto& entry : fs::directory_iterator(dir))
            files[entry.path().filename().string()] = ReadFile(entry.path().string());
        ::umount2(dir.c_str(), 0);
        return files;
    }

    // The names on `target`, through a read-only mount of its own; none when its file
    // system no longer mounts.
    std::optional<std::vector<std::string>> NamesOn(const std::string& target) {
        const std::string dir = loop->Base() + "/look";
        fs::create_directories(dir);
        // A device mounts as it is: a loop device over it would outlive the mount while
        // udev looks at it, and hold the device.
        const std::string options = target.rfind("/dev/", 0) == 0 ? "ro,utf8" : "loop,ro,utf8";
        if (!LoopDrive::Run({"mount", "-t", "vfat", "-o", options, target, dir})) return std::nullopt;
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
            names.push_back(it->path().filename().string());
        ::umount2(dir.c_str(), 0);
        std::sort(names.begin(), names.end());
        return names;
    }

    static bool WaitForSplitEnd() {
        return WaitUntil([] { return Form1->BitBtn1->Enabled() && !platform_detail::AnyThreadRunning(); },
                         std::chrono::minutes(3));
    }

    LoopDrive* loop = nullptr;
    std::optional<LoopDrive> ownDrive;
};

TEST_P(FatMedia, PiecesAndCountLandOnEachDiskWhichIsLeftClean) {
    const FatCase& c = GetParam();
    const int count = c.fullDisks + 1;
    for (int n = 0; n < count; ++n) AddFat("DISQUE" + std::to_string(n + 1), n);
    if (c.arrival == Arrival::Erased) {
        // Old files, that the format must take away.
        for (int n = 0; n < count; ++n) {
            const std::string dir = loop->Base() + "/old";
            fs::create_directories(dir);
            ASSERT_TRUE(LoopDrive::Run({"mount", "-t", "vfat", "-o", "loop", loop->Image(n), dir}));
            std::ofstream(dir + "/vieux.txt") << "ancien";
            ASSERT_EQ(::umount2(dir.c_str(), 0), 0);
        }
    }
    const auto [freeBytes, unit] = FreeSpaceOf(0);
    ASSERT_GT(unit, 0u);
    const std::uint64_t size = freeBytes * count - c.lastLeft(freeBytes, unit);
    const std::string source = RandomBytes(size, 21);
    const std::string path = loop->Base() + "/" + c.sourceName;
    ASSERT_TRUE(WriteFile(path, source));

    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
    ProgramWindows::SetUp();
    Form1->CheckBox1->Checked = c.arrival == Arrival::Erased;

    // Before each new disk goes in, the one before must be unmounted and clean.
    std::vector<std::vector<std::string>> mountsLeft(count);
    std::vector<int> dirty(count, -1);
    std::vector<FormatSeen> formats(count);
    BoxScript boxes;
    for (int n = 1; n <= count; ++n) {
        boxes.Expect(Prompt(n, [&, n] {
            if (n > 1) {
                mountsLeft[n - 2] = loop->MountPoints();
                dirty[n - 2] = DirtyFlag(n - 2);
            }
            Change(n - 1);
            if (c.arrival == Arrival::Erased)
                DriveFormatDialog(formats[n - 1], ChooseFormat("FAT", QString("MORCEAU%1").arg(n), true));
        }));
    }
    WindowWatch watch;
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitForSplitEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(watch.statuses, StatusesOf(count, count, count));
    EXPECT_EQ(Form1->SplitThread, nullptr);
    mountsLeft[count - 1] = loop->MountPoints();
    dirty[count - 1] = DirtyFlag(count - 1);
    for (int n = 0; n < count; ++n) {
        EXPECT_EQ(mountsLeft[n], std::vector<std::string>{}) << "disk " << n + 1 << " still mounted";
        EXPECT_EQ(dirty[n], 0) << "disk " << n + 1 << " left dirty";
    }

    ASSERT_TRUE(loop->Eject());
    std::string joined;
    for (int n = 1; n <= count; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%03d", n);
        const std::string piece = c.sourceName + suffix;
        auto files = FilesOn(n - 1);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) names.push_back(name);
        std::vector<std::string> expected{piece};
        if (n == count) {
            expected.push_back(c.sourceName + ".mcl");
            // A name too long for the list's suffix leaves the set without one.
            if (ChecksumListFits(c.sourceName)) expected.push_back(c.sourceName + ".sha256");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << "disk " << n;
        joined += files[piece];
        if (n == count) {
            EXPECT_EQ(files[c.sourceName + ".mcl"], CountBytes(count));
        }
        std::string report;
        EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", loop->Image(n - 1)}, &report)) << report;
        if (c.arrival == Arrival::Erased) {
            EXPECT_TRUE(formats[n - 1].shown);
            std::string label;
            EXPECT_TRUE(LoopDrive::Run({"fatlabel", loop->Image(n - 1)}, &label));
            EXPECT_EQ(label, "MORCEAU" + std::to_string(n) + "\n");
        }
    }
    ExpectSameBytes(joined, source);
}

std::uint64_t OneUnit(std::uint64_t, std::uint64_t unit) { return unit; }
// The count file's unit and the list's (one for these small sets): all the last disk keeps.
std::uint64_t SetEndUnits(std::uint64_t, std::uint64_t unit) { return 2 * unit; }
std::uint64_t Half(std::uint64_t free, std::uint64_t) { return free / 2; }
std::uint64_t AllButTenKilobytes(std::uint64_t free, std::uint64_t) { return free - 10'000; }

constexpr std::uint64_t kFloppy = 1440 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The last disk keeps exactly one allocation unit free where the count file must fit.
INSTANTIATE_TEST_SUITE_P(
    Split, FatMedia,
    testing::Values(
        FatCase{"ThreeFat12FloppiesTheLastFilledButTheSetEndsUnits", {"-F", "12"}, kFloppy, 0x25,
                Arrival::MountedByDesktop, kSourceName, 2, SetEndUnits},
        FatCase{"Fat16SticksMountedByTheProgram", {"-F", "16"}, 16 * kMiB, 0x25, Arrival::LeftUnmounted,
                kSourceName, 1, Half},
        FatCase{"Fat32SticksTheLastFilledButTheSetEndsUnits", {"-F", "32", "-s", "1"}, 34 * kMiB, 0x41,
                Arrival::MountedByDesktop, kSourceName, 1, SetEndUnits},
        FatCase{"LongestNameFatTakes", {"-F", "12"}, kFloppy, 0x25, Arrival::MountedByDesktop, LongName(251), 0,
                AllButTenKilobytes},
        FatCase{"EffacerSupportFormatsThroughUDisks", {"-F", "12"}, kFloppy, 0x25, Arrival::Erased, kSourceName, 1,
                Half}),
    PrintCase);

// FAT folds letter case: a name the disk gives back in another case is the set's own (the
// folder is probed for it, not guessed from the file system's type). A split removes an
// older piece whose name differs only by case, and a set whose names were upper-cased on
// the way joins, named as the user typed it.
class FatLetterCase : public FatMedia {};

TEST_P(FatLetterCase, NamesInAnotherCaseAreTheSetsOwn) {
    const int disk = AddFat("DISQUE1", 0);
    const std::string look = loop->Base() + "/old";
    fs::create_directories(look);
    ASSERT_TRUE(LoopDrive::Run({"mount", "-t", "vfat", "-o", "loop,utf8", loop->Image(disk), look}));
    std::ofstream(look + "/RAPPORT.BIN.002") << "ancien";
    std::ofstream(look + "/Autre.bin.001") << "autre";
    ASSERT_EQ(::umount2(look.c_str(), 0), 0);
    const std::string source = RandomBytes(100'000, 90);
    const std::string path = loop->Base() + "/" + kSourceName;
    ASSERT_TRUE(WriteFile(path, source));
    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
    ProgramWindows::SetUp();
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { Change(0); }));
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitForSplitEnd());
    EXPECT_TRUE(boxes.Done());
    ASSERT_TRUE(loop->Eject());
    EXPECT_EQ(NamesOn(loop->Image(disk)), (std::vector<std::string>{"Autre.bin.001", PieceFileName(1), CountFileName(),
                                                                    ListFileName()}));
    // Upper-cased, as a copy through another system may leave them.
    ASSERT_TRUE(LoopDrive::Run({"mount", "-t", "vfat", "-o", "loop,utf8", loop->Image(disk), look}));
    for (const std::string& name : {PieceFileName(1), CountFileName(), ListFileName()}) {
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        fs::rename(look + "/" + name, look + "/" + upper);
    }
    ASSERT_EQ(::umount2(look.c_str(), 0), 0);
    Change(0);
    Application->CreateForm(FenRecoller);
    const std::string out = loop->Base() + "/recolle";
    fs::create_directories(out);
    FenRecoller->Edit1->Text = "a:\\" + PieceFileName(1);
    FenRecoller->Edit2->Text = out;
    FenRecoller->BitBtn1->Click();
    EXPECT_TRUE(WaitUntil([] { return FenRecoller->BitBtn1->Enabled() && !platform_detail::AnyThreadRunning(); },
                          std::chrono::minutes(2)));
    EXPECT_EQ(FenRecoller->StatusBar1->SimpleText(), "Recollage terminé : " + out + "/" + kSourceName + " est vérifié.");
    ExpectSameBytes(ReadFile(out + "/" + kSourceName), source);
    delete FenRecoller;
    FenRecoller = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Split, FatLetterCase,
                         testing::Values(FatCase{"Fat12Floppy", {"-F", "12"}, kFloppy, 0x25, Arrival::MountedByDesktop,
                                                 kSourceName, 0, OneUnit}),
                         PrintCase);

// A name FAT refuses ends the split at once with the reason: another disk would refuse it
// too. The names all take the same way through the program, so they share one drive and
// one floppy, which stays in the drive from name to name (each case leaves it empty,
// unmounted, clean and let go of) and comes out at the end.
class FatRefusedName : public FatMedia {
protected:
    LoopDrive& OpenDrive() override {
        if (!drive) drive.emplace();
        return *drive;
    }
    static void TearDownTestSuite() {
        if (drive && drive->Inserted() >= 0) {
            EXPECT_TRUE(drive->Eject());
        }
        drive.reset();
        diskMade = false;
    }
    // The floppy in the drive, mounted by the desktop; made and put in for the first name.
    void DiskIn() {
        if (!diskMade) {
            AddFat("DISQUE1", 0);
            diskMade = true;
        }
        if (loop->Inserted() < 0) Change(0);
        else DesktopMount(0);
    }
    // The device files this process holds open.
    std::vector<std::string> DeviceOpenHere() const {
        std::vector<std::string> held;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(fd.path(), ec).string() == loop->Device()) held.push_back(fd.path().string());
        }
        return held;
    }

    static inline std::optional<LoopDrive> drive;
    static inline bool diskMade = false;
};

TEST_P(FatRefusedName, EndsTheSplitWithTheReasonAndLeavesTheDiskClean) {
    const FatCase& c = GetParam();
    const std::string path = loop->Base() + "/" + c.sourceName;
    ASSERT_TRUE(WriteFile(path, RandomBytes(50'000, 22)));
    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
    ProgramWindows::SetUp();

    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { DiskIn(); }));
    boxes.Expect({"Le Morcelor",
                  "Le disque de a:\\ refuse le nom de fichier « " + c.sourceName +
                      ".001 » : il est trop long ou contient un caractère interdit sur ce disque (? : * \" < > | \\).\n"
                      "Renommez le fichier d'origine avec un nom plus court, sans ces caractères, puis recommencez le "
                      "découpage.\nLe découpage est incomplet : aucun morceau n'est complet.",
                  MB_OK | MB_ICONSTOP, IDOK});
    WindowWatch watch;
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitForSplitEnd());
    EXPECT_TRUE(boxes.Done());
    ASSERT_FALSE(watch.statuses.empty());
    EXPECT_EQ(watch.statuses.back(), "Découpage incomplet. 0 disques utilisés. Aucun fichier de compte n'a été écrit.");
    EXPECT_EQ(loop->MountPoints(), std::vector<std::string>{});
    EXPECT_EQ(DirtyFlag(0), 0);
    // Nothing of the program holds the device: the disk may come out.
    EXPECT_EQ(DeviceOpenHere(), std::vector<std::string>{});
    EXPECT_EQ(FilesOn(0).size(), 0u);
    fs::remove(path);
}

FatCase RefusedName(const char* name, const char* sourceName) {
    return {name, {"-F", "12"}, kFloppy, 0x25, Arrival::MountedByDesktop, sourceName, 0, AllButTenKilobytes};
}

INSTANTIATE_TEST_SUITE_P(Split, FatRefusedName,
                         testing::Values(RefusedName("QuestionMark", "quoi?.bin"), RefusedName("Colon", "heure 10:30.bin"),
                                         RefusedName("Star", "tout*.bin"), RefusedName("Quote", "dit \"oui\".bin"),
                                         RefusedName("LessThan", "a<b.bin"), RefusedName("GreaterThan", "a>b.bin"),
                                         RefusedName("Bar", "a|b.bin"), RefusedName("Backslash", "a\\b.bin")),
                         PrintCase);

// The gate must never keep the worker waiting once a case is over.
struct GateOpenedAtExit {
    ~GateOpenedAtExit() { callgate::Open(); }
};

// Waits, without serving the window, until the worker waits at the gate.
bool WorkerHeldAtGate() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!callgate::Holding()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& t : texts) all += (all.empty() ? "" : ", ") + t;
    return all;
}

// "Stoppe" then "Oui" while piece N is being written (the worker held in the flush of its
// first chunk): the end of the split waits until the worker has let go of the piece,
// then writes the count of the complete pieces and unmounts the disk, which comes out
// clean. The piece under way stays, as much of it as was written. N is the case's
// `fullDisks`: the copy's chunks carry over from one piece to the next, and by the
// second disk they have outgrown a whole piece.
class FatStopMidPiece : public FatMedia {};

TEST_P(FatStopMidPiece, LeavesTheDiskUnmountedAndCleanWithTheCountOfCompletePieces) {
    const FatCase& c = GetParam();
    const int stopped = c.fullDisks;
    const int complete = stopped - 1;
    GateOpenedAtExit gate;
    for (int n = 0; n < stopped; ++n) AddFat("DISQUE" + std::to_string(n + 1), n);
    const auto [freeBytes, unit] = FreeSpaceOf(0);
    ASSERT_GT(unit, 0u);
    const std::string source = RandomBytes(freeBytes * (c.fullDisks + 1) - c.lastLeft(freeBytes, unit), 23);
    const std::string path = loop->Base() + "/" + c.sourceName;
    ASSERT_TRUE(WriteFile(path, source));
    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
    ProgramWindows::SetUp();

    std::vector<std::vector<std::string>> mountsLeft(stopped, {"not looked at"});
    std::vector<int> dirty(stopped, -1);
    bool held = false;
    std::chrono::steady_clock::time_point answered;
    std::jthread release;
    BoxScript boxes;
    for (int n = 1; n <= stopped; ++n) {
        boxes.Expect(Prompt(n, [&, n] {
            if (n > 1) {
                mountsLeft[n - 2] = loop->MountPoints();
                dirty[n - 2] = DirtyFlag(n - 2);
            }
            Change(n - 1);
        }));
    }
    // The flush goes on well after "Oui", later than the end of a split takes here
    // (about 2 s): the end must wait for it, or it finds the piece still open.
    boxes.Expect(StopQuestion(IDYES, [&] {
        answered = std::chrono::steady_clock::now();
        release = std::jthread([] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            callgate::Open();
        });
    }));
    WindowWatch watch;
    watch.onStatus = [&](const std::string& text) {
        if (text != "Disquette " + std::to_string(stopped) + " en cours.") return;
        callgate::Arm(callgate::Call::FlushRange, "/" + PieceFileName(stopped));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                held = WorkerHeldAtGate();
                if (!held) callgate::Open();
                Form1->BitBtn4->Click();
            },
            Qt::QueuedConnection);
    };
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitForSplitEnd());
    EXPECT_TRUE(held) << "piece " << stopped << " never reached the flush of its first chunk";
    EXPECT_TRUE(boxes.Done());
    // The set is told incomplete, with the disk that took its count file (the one in the drive).
    std::vector<std::string> statuses = Stopping(StatusesOf(stopped, complete, complete));
    statuses.back() = complete > 0 ? StoppedStatus(stopped, complete, stopped) : StoppedStatus(0, 0, 0);
    EXPECT_EQ(watch.statuses, statuses);
    EXPECT_EQ(Form1->SplitThread, nullptr);
    // The end of the split has released the disk by now; udisksd may still be finishing.
    const bool unmounted = WaitUntil([this] { return loop->MountPoints().empty(); }, std::chrono::seconds(30));
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count();
    EXPECT_TRUE(unmounted) << "disk " << stopped << " still mounted at " << Joined(loop->MountPoints()) << ", "
                           << tookMs << " ms after \"Oui\"";
    RecordProperty("UnmountedAfterOuiMs", std::to_string(tookMs));
    mountsLeft[stopped - 1] = loop->MountPoints();
    dirty[stopped - 1] = DirtyFlag(stopped - 1);
    for (int n = 0; n < stopped; ++n) {
        EXPECT_EQ(mountsLeft[n], std::vector<std::string>{}) << "disk " << n + 1 << " still mounted";
        EXPECT_EQ(dirty[n], 0) << "disk " << n + 1 << " left dirty";
    }

    ASSERT_TRUE(loop->Eject());
    std::string joined;
    for (int n = 1; n <= stopped; ++n) {
        auto files = FilesOn(n - 1);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) names.push_back(name);
        const std::string& piece = files[PieceFileName(n)];
        if (n < stopped) {
            EXPECT_EQ(names, PieceFiles(n, false)) << "disk " << n;
            EXPECT_EQ(piece.size(), freeBytes) << "piece " << n;
        } else {
            // The piece under way, which no count names, is gone: the count file and the
            // list stand alone; with no piece counted, nothing is left at all.
            if (complete > 0) {
                EXPECT_EQ(names, (std::vector<std::string>{CountFileName(), ListFileName()})) << "disk " << n;
                EXPECT_EQ(files[CountFileName()], CountBytes(complete));
            } else {
                EXPECT_EQ(names, std::vector<std::string>{}) << "disk " << n;
            }
        }
        joined += piece;
        std::string report;
        EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", loop->Image(n - 1)}, &report)) << report;
        EXPECT_EQ(report.find("Dirty bit"), std::string::npos) << report;
    }
    // The complete pieces are the source's beginning.
    ExpectSameBytes(joined, source.substr(0, joined.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Split, FatStopMidPiece,
    testing::Values(FatCase{"InTheFirstPieceOnFat12Floppies", {"-F", "12"}, kFloppy, 0x25,
                            Arrival::MountedByDesktop, kSourceName, 1, Half},
                    FatCase{"InTheFirstPieceOnFat16SticksMountedByTheProgram", {"-F", "16"}, 16 * kMiB, 0x25,
                            Arrival::LeftUnmounted, kSourceName, 1, Half}),
    PrintCase);

// One stretch of a disk that goes into the drive through a device-mapper device over its
// image: `sectors` sectors from `start`, of target `type` (linear, zero, dust, flakey...)
// over the image from `imageSector` (zero has no image), with the target's `more`.
struct Segment {
    std::uint64_t start;
    std::uint64_t sectors;
    std::string type;
    std::uint64_t imageSector = 0;
    std::string more = {};
};

Segment Linear(std::uint64_t start, std::uint64_t sectors, std::uint64_t imageSector) {
    return {start, sectors, "linear", imageSector};
}

// Disks made of segments: the device is set up, changed and removed as one step each,
// without udev (the test makes its own node and waits for no rule).
class FatMapped : public FatMedia {
protected:
    void TearDown() override {
        callgate::Open();
        FatMedia::TearDown();
        RemoveMapping();
    }

    // Image `file` as a disk of `segments`; returns the device, "" on failure.
    std::string MapDisk(const std::string& file, const std::vector<Segment>& segments) {
        std::string out;
        if (!LoopDrive::Run({"losetup", "--find", "--show", file}, &out)) {
            ADD_FAILURE() << out;
            return "";
        }
        inner_ = out.substr(0, out.find('\n'));
        name_ = "morcel-dm-" + std::to_string(::getpid()) + "-" + std::to_string(++made_);
        file_ = file;
        table_ = segments;
        if (!DmSetup({"create", name_, TableFile(segments)})) return "";
        return "/dev/mapper/" + name_;
    }
    // The same disk plugged in again: a new device, with no cache of the old one's.
    std::string MapAgain() {
        const std::string file = file_;
        const std::vector<Segment> table = table_;
        RemoveMapping();
        return MapDisk(file, table);
    }
    // The disk turns into `segments` at once: what is queued is not flushed first.
    bool Remap(const std::vector<Segment>& segments) {
        table_ = segments;
        return DmSetup({"reload", name_, TableFile(segments)}) && DmSetup({"suspend", "--noflush", name_}) &&
               DmSetup({"resume", name_});
    }
    // A message to the target of the disk's first segment.
    bool Message(const std::vector<std::string>& words) {
        std::vector<std::string> args{"message", name_, "0"};
        args.insert(args.end(), words.begin(), words.end());
        return DmSetup(args);
    }
    void RemoveMapping() {
        // udev may still be looking at a device over it.
        LoopDrive::Run({"udevadm", "settle"});
        if (!name_.empty()) DmSetup({"remove", "--retry", name_});
        if (!inner_.empty()) LoopDrive::Run({"losetup", "-d", inner_});
        name_.clear();
        inner_.clear();
    }
private:
    std::string TableFile(const std::vector<Segment>& segments) const {
        std::string table;
        for (const Segment& s : segments) {
            table += std::to_string(s.start) + " " + std::to_string(s.sectors) + " " + s.type;
            if (s.type != "zero") table += " " + inner_ + " " + std::to_string(s.imageSector);
            if (!s.more.empty()) table += " " + s.more;
            table += "\n";
        }
        const std::string file = loop->Base() + "/table";
        std::ofstream(file) << table;
        return file;
    }
    static bool DmSetup(std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "DM_DISABLE_UDEV=1", "dmsetup"});
        std::string out;
        const bool ok = LoopDrive::Run(args, &out);
        EXPECT_TRUE(ok) << Joined(args) << ": " << out;
        return ok;
    }
    std::string inner_;
    std::string name_;
    std::string file_;
    std::vector<Segment> table_;
    static inline int made_ = 0;
};

// A disk that refuses every write from the middle of piece 1 on, as a disk whose
// write-protect switch is pushed, or a failing one: the piece cannot be deleted from it
// either, and the box must say so. The disk goes into the drive through a device-mapper
// device over its image, whose table is switched to one that fails writes.
class FatTurnsReadOnly : public FatMapped {
protected:
    // From now on every write fails; reads still work.
    bool RefuseWrites() {
        const std::uint64_t sectors = GetParam().imageBytes / 512;
        return Remap({{0, sectors, "flakey", 0, "0 1 1 error_writes"}});
    }
};

TEST_P(FatTurnsReadOnly, TellsWhatIsLeftOnTheDiskAndGoesOnWithTheNext) {
    const FatCase& c = GetParam();
    GateOpenedAtExit gate;
    // Disk 1 fails; disks 2 and 3 are fresh ones given at the prompts that follow.
    const std::string failing = loop->Base() + "/failing.img";
    std::ofstream(failing, std::ios::binary).close();
    fs::resize_file(failing, c.imageBytes);
    ASSERT_TRUE(Format(failing, "DISQUE1", 0));
    const std::string mapped = MapDisk(failing, {Linear(0, c.imageBytes / 512, 0)});
    ASSERT_FALSE(mapped.empty()) << "no device mapper in this kernel";
    ASSERT_EQ(loop->AddMedium(mapped), 0);
    AddFat("DISQUE2", 1);
    AddFat("DISQUE3", 2);
    const auto [freeBytes, unit] = FreeSpaceOf(1);
    ASSERT_GT(unit, 0u);
    const std::string source = RandomBytes(freeBytes * (c.fullDisks + 1) - c.lastLeft(freeBytes, unit), 24);
    const std::string path = loop->Base() + "/" + c.sourceName;
    ASSERT_TRUE(WriteFile(path, source));
    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
    ProgramWindows::SetUp();

    const std::string failure = "L'écriture de a:\\" + PieceFileName(1) +
                                " a échoué : le disque n'a pas pu être écrit.\n";
    const std::string kept = "Le morceau n'a pas pu être effacé ; la disquette n°1 va être redemandée.";
    const std::string gone = "Le morceau a été effacé ; la disquette n°1 va être redemandée.";
    bool held = false;
    bool refused = false;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { Change(0); }));
    // Nothing written after the switch reaches the image: the deletion cannot either.
    boxes.Expect(DiskProblem(failure + kept));
    boxes.Expect(Prompt(1, [this] { Change(1); }));
    boxes.Expect(Prompt(2, [this] { Change(2); }));
    WindowWatch watch;
    int starts = 0;
    watch.onStatus = [&](const std::string& text) {
        if (text != "Disquette 1 en cours." || ++starts != 1) return;
        callgate::Arm(callgate::Call::FlushRange, "/" + PieceFileName(1));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                held = WorkerHeldAtGate();
                refused = held && RefuseWrites();
                callgate::Open();
            },
            Qt::QueuedConnection);
    };
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitForSplitEnd());
    EXPECT_TRUE(held) << "piece 1 never reached the flush of its first chunk";
    EXPECT_TRUE(refused);
    EXPECT_TRUE(boxes.Done());
    ASSERT_FALSE(watch.statuses.empty());
    EXPECT_EQ(watch.statuses.back(), "Découpage terminé. 2 disques utilisés.");
    EXPECT_EQ(loop->MountPoints(), std::vector<std::string>{});
    EXPECT_EQ(DirtyFlag(2), 0) << "disk 3 left dirty";

    // What is on the failed disk's image, read once the failing device is gone.
    ASSERT_TRUE(loop->Eject());
    RemoveMapping();
    const int image = loop->AddMedium(failing);
    const auto left = FilesOn(image);
    const bool pieceLeft = left.count(PieceFileName(1)) > 0;
    std::string box;
    for (const auto& seen : boxes.Seen())
        if (seen.rfind("Découpage|L'écriture", 0) == 0) box = seen.substr(std::string("Découpage|").size());
    EXPECT_EQ(box, failure + (pieceLeft ? kept : gone)) << "files on the failed disk: " << left.size();
    std::string report;
    LoopDrive::Run({"fsck.fat", "-n", failing}, &report);
    RecordProperty("FailedDiskFsck", report);
    for (const auto& [name, bytes] : left) RecordProperty("FailedDisk_" + name, std::to_string(bytes.size()));

    auto second = FilesOn(1);
    auto third = FilesOn(2);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(third.size(), 3u);
    EXPECT_EQ(third[CountFileName()], CountBytes(2));
    ExpectSameBytes(second[PieceFileName(1)] + third[PieceFileName(2)], source);
    EXPECT_EQ(third[ListFileName()], ListOf({second[PieceFileName(1)], third[PieceFileName(2)]}));
    for (int n = 1; n <= 2; ++n) {
        std::string fsck;
        EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", loop->Image(n)}, &fsck)) << fsck;
        EXPECT_EQ(fsck.find("Dirty bit"), std::string::npos) << fsck;
    }
}

INSTANTIATE_TEST_SUITE_P(Split, FatTurnsReadOnly,
                         testing::Values(FatCase{"Fat12Floppies", {"-F", "12"}, kFloppy, 0x25,
                                                 Arrival::MountedByDesktop, kSourceName, 1, Half}),
                         PrintCase);

// Today's case: a file of more than 4 GiB onto one FAT32 stick, which holds no file of
// 4 GiB. The stick takes two pieces, without a second prompt. Source and stick are sparse
// files outside the kernel's small /tmp; only their written parts take room.
class FatLargeSource : public FatMedia {
protected:
    void TearDown() override {
        FatMedia::TearDown();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    std::string dir_;
};

// Writes `count` random bytes at `offset` of an open file.
void WriteRandomAt(std::fstream& file, std::uint64_t offset, std::size_t count, unsigned seed) {
    const std::string bytes = RandomBytes(count, seed);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Whether `size` bytes of `piece` equal the source's from `offset`, read a chunk at a time.
bool SameStretch(const std::string& source, std::uint64_t offset, const std::string& piece, std::uint64_t size) {
    std::ifstream a(source, std::ios::binary), b(piece, std::ios::binary);
    a.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> x(1 << 20), y(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(x.size(), size - done));
        if (!a.read(x.data(), n) || !b.read(y.data(), n) || !std::equal(x.begin(), x.begin() + n, y.begin())) {
            ADD_FAILURE() << piece << " differs from the source within bytes " << done << " to " << done + n;
            return false;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

TEST_P(FatLargeSource, TwoPiecesOnOneStickJoinBitExact) {
    const FatCase& c = GetParam();
    char pattern[] = "/var/tmp/morcelor-large-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string image = dir_ + "/cle.img";
    const std::string path = dir_ + "/" + c.sourceName;
    // 4 GiB less a MiB: fsck.fat 4.2 cuts a file of 4 GiB less one byte to nothing.
    constexpr std::uint64_t kFatLargest = (std::uint64_t(1) << 32) - (1u << 20);
    const std::uint64_t size = kFatLargest + (3u << 20) + 123;
    {
        std::ofstream(image).close();
        fs::resize_file(image, c.imageBytes);
        ASSERT_TRUE(Format(image, "DISQUE1", 0));
        std::ofstream(path).close();
        fs::resize_file(path, size);
        // Random bytes where a fault would show: the start, across the 4 GiB cap, the end.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        WriteRandomAt(file, 0, 1 << 20, 41);
        WriteRandomAt(file, kFatLargest - (1 << 19), 1 << 20, 42);
        WriteRandomAt(file, size - (1 << 20), 1 << 20, 43);
        ASSERT_TRUE(file.good());
    }
    loop->AddMedium(image);
    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
    ProgramWindows::SetUp();

    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { Change(0); }));
    WindowWatch watch;
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitUntil([] { return Form1->BitBtn1->Enabled() && !platform_detail::AnyThreadRunning(); },
                          std::chrono::minutes(30)));
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(watch.statuses,
              (std::vector<std::string>{"Découpage en cours...", "Disquette 1 en cours.", "Disquette 1 : vérification…",
                                        "Disquette 1 terminée.", "Découpage terminé. 1 disques utilisés, 2 morceaux."}));
    EXPECT_EQ(loop->MountPoints(), std::vector<std::string>{});
    EXPECT_EQ(DirtyFlag(0), 0);

    ASSERT_TRUE(loop->Eject());
    std::string report;
    EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", image}, &report)) << report;
    const std::string look = dir_ + "/look";
    fs::create_directories(look);
    ASSERT_TRUE(LoopDrive::Run({"mount", "-t", "vfat", "-o", "loop,ro", image, look}));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(look)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{c.sourceName + ".001", c.sourceName + ".002", c.sourceName + ".mcl",
                                               c.sourceName + ".sha256"}));
    EXPECT_EQ(ReadFile(look + "/" + c.sourceName + ".mcl"), CountBytes(2));
    const std::string first = look + "/" + c.sourceName + ".001", second = look + "/" + c.sourceName + ".002";
    std::error_code error;
    EXPECT_EQ(fs::file_size(first, error), kFatLargest);
    EXPECT_EQ(fs::file_size(second, error), size - kFatLargest);
    EXPECT_TRUE(SameStretch(path, 0, first, kFatLargest));
    EXPECT_TRUE(SameStretch(path, kFatLargest, second, size - kFatLargest));
    ::umount2(look.c_str(), 0);
}

INSTANTIATE_TEST_SUITE_P(Split, FatLargeSource,
                         testing::Values(FatCase{"JustOverFourGigabytesOnANineGigabyteFat32Stick", {"-F", "32"}, 9ull << 30, 0x41,
                                                 Arrival::MountedByDesktop, "film.mkv", 0, OneUnit}),
                         PrintCase);

// Disks that take what is written and do not give it back. Each goes into the drive
// through a device-mapper device over its image, formatted through the mapping so that
// its file system claims the whole size: the check must catch it, the disk must go as a
// whole (none of its pieces counts), and the set end on good disks given at the prompts
// that follow.
enum class BadDisk {
    // Its first part real, the rest answering zeros and dropping writes.
    FakeCapacity,
    // Sectors under the middle of the piece turn unreadable once it is written.
    UnreadableSectors,
    // Holds 5/8 of what it announces: writes past that land again from its sector 0, over
    // the file system and what was written first (the commonest counterfeit stick).
    WrapsRound,
    // Real but for the last sector of its last cluster, which is its sector 0: a piece
    // that fills the disk ends on the boot sector, and nothing else of it is lost.
    LastSectorIsTheBootSector,
};

class FatBadDisks : public FatMapped {
protected:
    // The bad disk over `image`, formatted; returns its device, "" on failure.
    std::string MakeBadDisk(const std::string& image, BadDisk fault) {
        const std::uint64_t sectors = GetParam().imageBytes / 512;
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, (fault == BadDisk::WrapsRound ? RealSectors(sectors) : sectors) * 512);
        std::vector<Segment> table;
        switch (fault) {
        case BadDisk::FakeCapacity:
            table = {Linear(0, kRealSectors, 0), {kRealSectors, sectors - kRealSectors, "zero"}};
            break;
        case BadDisk::UnreadableSectors: table = {{0, sectors, "dust", 0, "512"}}; break;
        case BadDisk::WrapsRound:
            for (std::uint64_t start = 0, real = RealSectors(sectors); start < sectors; start += real)
                table.push_back(Linear(start, std::min(real, sectors - start), 0));
            break;
        case BadDisk::LastSectorIsTheBootSector: table = {Linear(0, sectors, 0)}; break;
        }
        const std::string device = MapDisk(image, table);
        if (device.empty() || !Format(device, "DISQUE1", 0)) return "";
        if (fault != BadDisk::LastSectorIsTheBootSector) return device;
        const std::uint64_t last = LastClusterEnd(device);
        if (last == 0 || last >= sectors) {
            ADD_FAILURE() << "no data area found on " << device;
            return "";
        }
        table = {Linear(0, last, 0), Linear(last, 1, 0)};
        if (last + 1 < sectors) table.push_back(Linear(last + 1, sectors - last - 1, last + 1));
        return Remap(table) ? device : "";
    }
    static std::uint64_t RealSectors(std::uint64_t announced) { return announced / 8 * 5; }

    // The last sector of the last cluster of the FAT12/16 file system on `device`, from its
    // boot sector; 0 if it is not one. Also the data area's bytes.
    std::uint64_t LastClusterEnd(const std::string& device) {
        unsigned char b[512];
        std::ifstream in(device, std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
        const auto u16 = [&](int at) { return std::uint64_t(b[at]) | std::uint64_t(b[at + 1]) << 8; };
        const auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
        const std::uint64_t perCluster = b[13];
        const std::uint64_t total = u16(19) ? u16(19) : u32(32);
        const std::uint64_t data = u16(14) + b[16] * u16(22) + (u16(17) * 32 + 511) / 512;
        if (u16(11) != 512 || perCluster == 0 || u16(22) == 0 || total <= data) return 0;
        dataBytes_ = (total - data) / perCluster * perCluster * 512;
        return data + dataBytes_ / 512 - 1;
    }

    // The drive reads its medium straight, with no page cache of its own between: a stick
    // has none. (A buffered loop device keeps what it wrote to the mapping in the
    // mapping's page cache, and reads it back from there.)
    bool DriveReadsStraight() {
        std::string out;
        if (!LoopDrive::Run({"losetup", "--direct-io=on", loop->Device()}, &out)) {
            ADD_FAILURE() << out;
            return false;
        }
        const std::string flag = "/sys/block/" + fs::path(loop->Device()).filename().string() + "/loop/dio";
        return ReadFile(flag) == "1\n";
    }

    // Sectors under byte `offset` of the mounted file `path` turn unreadable from now on.
    bool SpoilUnder(const std::string& path, std::uint64_t offset) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << path;
            return false;
        }
        // The worker waits before its flush: the piece goes to the disk first, since a
        // write to a bad sector makes it good again.
        const bool flushed = ::fdatasync(fd) == 0;
        // FAT's block is its sector (512 bytes on these disks), as the mapping's.
        int block = static_cast<int>(offset / 512);
        const bool mapped = flushed && ::ioctl(fd, kFibmap, &block) == 0 && block > 0;
        ::close(fd);
        if (!mapped) {
            ADD_FAILURE() << "cannot flush or map " << path;
            return false;
        }
        spoiled_ = block;
        return Message({"addbadblock", std::to_string(block)}) && Message({"enable"});
    }

    // Disk 1 is the bad one; disks 2 and 3, good, are given at the prompts that follow.
    // With `piecesPerDisk`, no file holds more than that share of a disk's free space: the
    // bad disk takes several pieces.
    void SplitOverABadDisk(BadDisk fault, BoxScript::Box box, int piecesPerDisk = 0) {
        const FatCase& c = GetParam();
        GateOpenedAtExit gate;
        const auto started = std::chrono::steady_clock::now();
        const std::string image = loop->Base() + "/bad.img";
        const std::string mapped = MakeBadDisk(image, fault);
        ASSERT_FALSE(mapped.empty()) << "no device mapper in this kernel";
        ASSERT_EQ(loop->AddMedium(mapped), 0);
        AddFat("DISQUE2", 1);
        AddFat("DISQUE3", 2);
        const auto [freeBytes, unit] = FreeSpaceOf(1);
        ASSERT_GT(unit, 0u);
        // A piece that fills the disk: its last sector is the last cluster's.
        if (fault == BadDisk::LastSectorIsTheBootSector) {
            ASSERT_EQ(freeBytes, dataBytes_);
        }
        const std::uint64_t cap = piecesPerDisk > 0 ? freeBytes / static_cast<std::uint64_t>(piecesPerDisk) : 0;
        const std::string source = RandomBytes(freeBytes * (c.fullDisks + 1) - c.lastLeft(freeBytes, unit), 25);
        const std::string path = loop->Base() + "/" + c.sourceName;
        ASSERT_TRUE(WriteFile(path, source));
        ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
        ProgramWindows::SetUp();

        bool straight = false;
        BoxScript boxes;
        boxes.Expect(Prompt(1, [&] {
            Change(0);
            straight = DriveReadsStraight();
            if (fault == BadDisk::UnreadableSectors) callgate::Arm(callgate::Call::Fsync, "/" + PieceFileName(1));
        }));
        box.caption = "Découpage";
        box.type = MB_OK | MB_ICONWARNING | MB_TASKMODAL;
        boxes.Expect(std::move(box));
        boxes.Expect(Prompt(1, [this] { Change(1); }));
        boxes.Expect(Prompt(2, [this] { Change(2); }));
        WindowWatch watch;
        {
            std::optional<FileSizeCap> capped;
            if (cap > 0) {
                ASSERT_TRUE(capped.emplace(cap).Ok());
            }
            Form1->Edit1->Text = path;
            Form1->BitBtn1->Click();
            if (fault == BadDisk::UnreadableSectors) {
                // Written and flushed, not yet read back: the sectors under its middle go bad.
                ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); }, std::chrono::minutes(1)))
                    << "piece 1 was never flushed";
                EXPECT_TRUE(SpoilUnder("/media/root/DISQUE1/" + PieceFileName(1), freeBytes / 2));
                callgate::Open();
            }
            ASSERT_TRUE(WaitForSplitEnd());
        }
        EXPECT_TRUE(straight) << "the drive kept a page cache of its own";
        EXPECT_TRUE(boxes.Done());
        EXPECT_EQ(loop->MountPoints(), std::vector<std::string>{});
        RecordProperty("SplitMs", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - started)
                                                     .count()));
        std::string told;
        for (const auto& seen : boxes.Seen())
            if (seen.rfind("Découpage|La disquette n°1 a été écrite", 0) == 0) told = seen;
        RecordProperty("Box", told);

        // The set, whole and alone on the good disks: the count file names their pieces.
        ASSERT_TRUE(loop->Eject());
        auto second = FilesOn(1);
        auto third = FilesOn(2);
        std::string joined;
        std::vector<std::string> bytes;
        int pieces = 0;
        for (int n = 1;; ++n) {
            const std::string name = PieceFileName(n);
            auto& disk = second.count(name) ? second : third;
            if (!disk.count(name)) break;
            if (cap > 0) {
                EXPECT_LE(disk[name].size(), cap) << name;
            }
            joined += disk[name];
            bytes.push_back(disk[name]);
            ++pieces;
        }
        EXPECT_EQ(second.size() + third.size(), static_cast<std::size_t>(pieces) + 2) << "files of no piece";
        EXPECT_EQ(third[CountFileName()], CountBytes(pieces));
        ExpectSameBytes(joined, source);
        // What the bad disk read back before its fault is out of the whole file's checksum.
        EXPECT_EQ(third[ListFileName()], ListOf(bytes));
        if (cap == 0) {
            EXPECT_EQ(pieces, 2);
        }
        ASSERT_FALSE(watch.statuses.empty());
        EXPECT_EQ(watch.statuses.back(), "Découpage terminé. 2 disques utilisés" +
                                             (pieces == 2 ? std::string(".")
                                                          : ", " + std::to_string(pieces) + " morceaux."));
        for (int n = 1; n <= 2; ++n) {
            std::string fsck;
            EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", loop->Image(n)}, &fsck)) << fsck;
            EXPECT_EQ(fsck.find("Dirty bit"), std::string::npos) << fsck;
        }

        if (fault == BadDisk::FakeCapacity || fault == BadDisk::UnreadableSectors) {
            // The bad disk's image, once the mapping is gone: the piece was deleted from it.
            RemoveMapping();
            const int back = loop->AddMedium(image);
            EXPECT_EQ(FilesOn(back).size(), 0u) << "the piece stayed on the bad disk";
            std::string report;
            EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", image}, &report)) << report;
            RecordProperty("BadDiskFsck", report);
            return;
        }
        // The stick plugged in again, as its user would see it: where its file system still
        // lets anything be found, none of the set's files is there if the box says they went.
        const std::string again = MapAgain();
        ASSERT_FALSE(again.empty());
        const auto names = NamesOn(again);
        RecordProperty("BadDiskNames", names ? Joined(*names) : "(does not mount)");
        if (!names) return;
        const bool saidGone =
            told.find(" a été effacé ;") != std::string::npos || told.find(" ont été effacés ;") != std::string::npos;
        std::vector<std::string> left;
        for (const auto& name : *names)
            if (name == CountFileName() || name.rfind(c.sourceName + ".", 0) == 0) left.push_back(name);
        EXPECT_EQ(std::count(left.begin(), left.end(), CountFileName()), 0) << "a count file on the bad disk";
        if (saidGone) {
            EXPECT_EQ(left, std::vector<std::string>{}) << "the box says the pieces went";
        }
    }

    // The box of a disk rejected after its check: it tells what the check found, whether
    // its one piece or its pieces went, and asks for another disk.
    static BoxScript::Box Rejected(bool severalPieces) {
        BoxScript::Box box;
        box.fits = [severalPieces](const std::string& text) {
            const auto has = [&](const char* words) { return text.find(words) != std::string::npos; };
            const std::string asked = "insérez un autre disque.";
            return text.rfind("La disquette n°1 a été écrite, mais ", 0) == 0 && (has("relecture") || has("relue")) &&
                   has(severalPieces ? ".\nSes morceaux " : ".\nLe morceau ") &&
                   text.size() > asked.size() && text.compare(text.size() - asked.size(), asked.size(), asked) == 0;
        };
        return box;
    }

    static constexpr std::uint64_t kRealSectors = 512;   // 256 KiB of real flash
    // linux/fs.h's FIBMAP, whose header clashes with sys/mount.h.
    static constexpr unsigned long kFibmap = _IO(0x00, 1);
    int spoiled_ = -1;
    std::uint64_t dataBytes_ = 0;
};

// Its zeros past the real part differ from the piece: read from the page cache, the
// piece would have matched.
TEST_P(FatBadDisks, AFalseCapacityIsCaughtOnTheFirstPiece) {
    SplitOverABadDisk(BadDisk::FakeCapacity,
                      DiskProblem("La disquette n°1 a été écrite, mais sa relecture ne correspond pas : le disque est "
                                  "défectueux, ou sa capacité réelle est plus petite que celle qu'il annonce.\nLe "
                                  "morceau a été effacé ; insérez un autre disque."));
}

TEST_P(FatBadDisks, SectorsUnreadableUnderThePieceAreCaught) {
    SplitOverABadDisk(BadDisk::UnreadableSectors,
                      DiskProblem("La disquette n°1 a été écrite, mais sa relecture a échoué : le disque n'a pas pu "
                                  "être lu.\nLe morceau a été effacé ; insérez un autre disque."));
    RecordProperty("SpoiledSector", std::to_string(spoiled_));
}

INSTANTIATE_TEST_SUITE_P(Split, FatBadDisks,
                         testing::Values(FatCase{"Fat12Floppies", {"-F", "12"}, kFloppy, 0x25,
                                                 Arrival::MountedByDesktop, kSourceName, 1, Half},
                                         FatCase{"Fat16SticksMountedByTheProgram", {"-F", "16"}, 16 * kMiB, 0x25,
                                                 Arrival::LeftUnmounted, kSourceName, 1, Half}),
                         PrintCase);

// Sticks that wrap round: the later writes land on the file system and on what was
// written first, after it was written. Only a check of the whole disk, once it is all
// written, from the medium, sees it.
class FatWrapsRound : public FatBadDisks {};

// A cap of a fifth of the disk: five pieces on the bad stick, the last ones over the
// first ones and the file system.
TEST_P(FatWrapsRound, SeveralPiecesUnderAFileSizeCapAreCaught) {
    SplitOverABadDisk(BadDisk::WrapsRound, Rejected(true), 5);
}

// One piece over the whole stick: its tail lands on the file system and on its own head.
TEST_P(FatWrapsRound, OnePieceIsCaught) { SplitOverABadDisk(BadDisk::WrapsRound, Rejected(false)); }

// Only the piece's last sector is lost, to the boot sector, which the file system writes
// again when it lets go: read back before that, through the file system's cached tables,
// the piece matches.
TEST_P(FatWrapsRound, APieceEndingOnTheBootSectorIsCaught) {
    SplitOverABadDisk(BadDisk::LastSectorIsTheBootSector, Rejected(false));
}

INSTANTIATE_TEST_SUITE_P(Split, FatWrapsRound,
                         testing::Values(FatCase{"Fat16SticksMountedByTheProgram", {"-F", "16"}, 16 * kMiB, 0x25,
                                                 Arrival::LeftUnmounted, kSourceName, 1, Half},
                                         FatCase{"Fat16SticksMountedByTheDesktop", {"-F", "16"}, 16 * kMiB, 0x25,
                                                 Arrival::MountedByDesktop, kSourceName, 1, Half}),
                         PrintCase);

// A stick pulled out at the prompt for disk 2 and another plugged in its place, which the
// kernel names otherwise (a stick in another port): the drive the system's discovery gave
// the first stick (no MORCELOR_DRIVES) takes the new one and the split goes on there.
// Loop and device-mapper devices are never removable disks to the discovery, so the
// sticks are scsi_debug disks: removable, a store of their own each, one adapter each,
// which goes with its disk. Each stick holds an image of the case's, copied onto it
// before it is plugged in and read back (direct I/O, no page cache) once it is out.
class FatStickReplugged : public FatMedia {
protected:
    void SetUp() override {
        FatMedia::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The user-mode kernel's modules, where modprobe -d looks: ROOT/lib/modules/RELEASE.
        utsname u{};
        ASSERT_EQ(::uname(&u), 0);
        const std::string root = loop->Base() + "/modules";
        fs::create_directories(root + "/lib/modules");
        fs::create_symlink(std::string("/usr/lib/uml/modules/") + u.release, root + "/lib/modules/" + u.release);
        std::string out;
        ASSERT_TRUE(LoopDrive::Run({"modprobe", "-d", root, "sd_mod"}, &out)) << out;
        ASSERT_TRUE(LoopDrive::Run({"modprobe", "-d", root, "scsi_debug", "add_host=0", "removable=1",
                                    "per_host_store=1", "dev_size_mb=" + std::to_string(GetParam().imageBytes / kMiB)},
                                   &out))
            << out;
        loaded_ = true;
    }
    void TearDown() override {
        FatMedia::TearDown();
        if (held_ >= 0) ::close(held_);
        held_ = -1;
        if (loaded_) {
            // Every stick goes with the module; udisksd may still be looking at one.
            LoopDrive::Run({"udevadm", "settle"});
            std::string out;
            bool removed = false;
            for (int tries = 0; tries < 50 && !(removed = LoopDrive::Run({"rmmod", "scsi_debug"}, &out)); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(removed) << out;
        }
        loaded_ = false;
    }

    static constexpr const char* kAddHost = "/sys/bus/pseudo/drivers/scsi_debug/add_host";

    static std::vector<std::string> Sticks() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator("/sys/block"))
            if (e.path().filename().string().rfind("sd", 0) == 0) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static bool WriteSys(const char* path, const char* value) {
        std::ofstream out(path);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    // Image i copied onto a new stick, which is then plugged in; returns its device, known
    // to UDisks2 with the image's file system.
    std::string PlugStick(int i) {
        const auto before = Sticks();
        if (!WriteSys(kAddHost, "1")) {
            ADD_FAILURE() << "scsi_debug adds no adapter";
            return "";
        }
        std::string name;
        for (int tries = 0; tries < 300 && name.empty(); ++tries) {
            LoopDrive::Run({"udevadm", "settle"});
            for (const auto& s : Sticks())
                if (!std::binary_search(before.begin(), before.end(), s)) name = s;
            if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (name.empty()) {
            ADD_FAILURE() << "no disk came with the new adapter";
            return "";
        }
        const std::string device = "/dev/" + name;
        std::string out;
        if (!LoopDrive::Run({"dd", "if=" + loop->Image(i), "of=" + device, "bs=1M", "oflag=direct", "conv=fsync",
                             "status=none"},
                            &out)) {
            ADD_FAILURE() << out;
            return "";
        }
        LoopDrive::Run({"udevadm", "settle"});
        const std::string want = "s \"" + Uuid(i) + "\"\n";
        std::string got;
        for (int tries = 0; tries < 300 && got != want; ++tries) {
            if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            LoopDrive::Run({"busctl", "--system", "get-property", "org.freedesktop.UDisks2",
                            "/org/freedesktop/UDisks2/block_devices/" + name, "org.freedesktop.UDisks2.Block",
                            "IdUUID"},
                           &got);
        }
        EXPECT_EQ(got, want) << "UDisks2 never saw disk " << i << " on " << device;
        return device;
    }
    // What the stick holds, read back into image i.
    bool ReadBack(const std::string& device, int i) {
        std::string out;
        const bool ok = LoopDrive::Run(
            {"dd", "if=" + device, "of=" + loop->Image(i), "bs=1M", "iflag=direct", "status=none"}, &out);
        EXPECT_TRUE(ok) << out;
        return ok;
    }
    // The stick plugged last comes out, its adapter with it.
    bool UnplugLastStick(const std::string& device) {
        if (!WriteSys(kAddHost, "-1")) return false;
        const std::string sys = "/sys/block/" + fs::path(device).filename().string();
        for (int tries = 0; tries < 300; ++tries) {
            if (!fs::exists(sys)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static std::vector<std::string> MountsOf(const std::string& device) {
        std::vector<std::string> points;
        for (const auto& m : storage::CurrentMounts())
            if (m.source == device) points.push_back(m.mountPoint);
        return points;
    }

    // The kernel names a new disk with the lowest free sd name: while the stick pulled out
    // is still held open, its name is not free, and the next stick gets another.
    int held_ = -1;
    bool loaded_ = false;
};

TEST_P(FatStickReplugged, AStickPluggedAfterTheStartThenReplacedUnderAnotherNameTakesTheWholeSplit) {
    const FatCase& c = GetParam();
    AddFat("DISQUE1", 0);
    AddFat("DISQUE2", 1);
    const auto [freeBytes, unit] = FreeSpaceOf(0);
    ASSERT_GT(unit, 0u);
    const std::string source = RandomBytes(freeBytes * 2 - c.lastLeft(freeBytes, unit), 23);
    const std::string path = loop->Base() + "/" + c.sourceName;
    ASSERT_TRUE(WriteFile(path, source));

    // The window up with the system's drives, then the first stick plugged: the drive
    // list takes it in by itself, from its look at the system every two seconds.
    ::unsetenv("MORCELOR_DRIVES");
    ProgramWindows::SetUp();
    const std::string first = PlugStick(0);
    ASSERT_FALSE(first.empty());
    char letter = 0;
    const auto listed = [&] {
        for (const auto& d : storage::DriveTable::Current())
            if (d.device == first) letter = d.letter;
        if (!letter) return false;
        for (int i = 0; i < Form1->DriveComboBox1->ItemCount(); ++i)
            if (Form1->DriveComboBox1->ItemText(i).rfind(std::string(1, letter) + ":", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(listed, std::chrono::seconds(30))) << "the drive list never showed " << first;
    ASSERT_EQ(storage::DriveTable::Find(letter)->kind, storage::DriveKind::Removable);
    Form1->DriveComboBox1->Drive = letter;
    ASSERT_EQ(static_cast<char>(Form1->DriveComboBox1->Drive), letter);

    std::string second;
    std::vector<std::string> mountsLeft[2];
    const auto prompt = [letter](int n, std::function<void()> action) {
        BoxScript::Box box = Prompt(n, std::move(action));
        box.text = "Insérer la disquette n°" + std::to_string(n) + " dans " + letter + ":\\";
        return box;
    };
    BoxScript boxes;
    boxes.Expect(prompt(1, {}));
    boxes.Expect(prompt(2, [&] {
        mountsLeft[0] = MountsOf(first);
        held_ = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held_, 0);
        ASSERT_TRUE(ReadBack(first, 0));
        ASSERT_TRUE(UnplugLastStick(first)) << first << " is still there";
        second = PlugStick(1);
        ::close(held_);
        held_ = -1;
        ASSERT_FALSE(second.empty());
        ASSERT_NE(second, first) << "the new stick took the old one's name: nothing to follow";
    }));
    WindowWatch watch;
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitForSplitEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(watch.statuses, StatusesOf(2, 2, 2));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(storage::DriveTable::Find(letter)->device, second);
    mountsLeft[1] = MountsOf(second);
    ASSERT_TRUE(ReadBack(second, 1));

    std::string joined;
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(mountsLeft[n - 1], std::vector<std::string>{}) << "disk " << n << " still mounted";
        EXPECT_EQ(DirtyFlag(n - 1), 0) << "disk " << n << " left dirty";
        const std::string piece = PieceFileName(n, c.sourceName);
        auto files = FilesOn(n - 1);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) names.push_back(name);
        EXPECT_EQ(names, PieceFiles(n, n == 2)) << "disk " << n;
        joined += files[piece];
        if (n == 2) {
            EXPECT_EQ(files[CountFileName()], CountBytes(2));
        }
        std::string report;
        EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", loop->Image(n - 1)}, &report)) << report;
    }
    ExpectSameBytes(joined, source);
}

INSTANTIATE_TEST_SUITE_P(Split, FatStickReplugged,
                         testing::Values(FatCase{"Fat16SticksMountedByTheProgram", {"-F", "16"}, 16 * kMiB, 0x25,
                                                 Arrival::LeftUnmounted, kSourceName, 1, Half}),
                         PrintCase);

}  // namespace

namespace {

// SIGTERM (a logout) in the middle of piece 1, on a stick the program mounted: handled as
// a close of the window, on an application object of the case's own (the end by the
// system is for good). The piece under way is removed, no count file is written, and the
// stick is left unmounted and clean.
class FatSignalMidPiece : public FatMedia {
protected:
    void SetUp() override {
        saved_ = Application;
        Application = own_ = new TApplication;
        FatMedia::SetUp();
    }
    void TearDown() override {
        platform_detail::StopWatchingSystemEnd();
        FatMedia::TearDown();
        Application = saved_;
        delete own_;
    }
    TApplication* saved_ = nullptr;
    TApplication* own_ = nullptr;
};

TEST_P(FatSignalMidPiece, LeavesTheStickUnmountedWithoutThePartialPiece) {
    GateOpenedAtExit gate;
    AddFat("DISQUE1", 0);
    const auto [freeBytes, unit] = FreeSpaceOf(0);
    ASSERT_GT(unit, 0u);
    const std::string source = RandomBytes(freeBytes + freeBytes / 2, 29);
    const std::string path = loop->Base() + "/" + kSourceName;
    ASSERT_TRUE(WriteFile(path, source));
    ::setenv("MORCELOR_DRIVES", ("a=" + loop->Device()).c_str(), 1);
    ProgramWindows::SetUp();
    platform_detail::WatchSystemEnd();
    BoxScript boxes;
    boxes.Expect(Prompt(1, [&] { Change(0); }));
    bool held = false;
    WindowWatch watch;
    watch.onStatus = [&](const std::string& text) {
        if (text != "Disquette 1 en cours.") return;
        callgate::Arm(callgate::Call::FlushRange, "/" + PieceFileName(1));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                held = WorkerHeldAtGate();
                ::kill(::getpid(), SIGTERM);
                // The flush ends a little after the signal, as a slow medium's would.
                QTimer::singleShot(1000, [] { callgate::Open(); });
            },
            Qt::QueuedConnection);
    };
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitUntil([] { return Application->EndedBySystem(); }, std::chrono::minutes(2)));
    EXPECT_TRUE(held) << "piece 1 never reached the flush of its first chunk";
    EXPECT_TRUE(Application->Terminated());
    // What Run does once its loop has ended.
    EXPECT_TRUE(Application->EndRun());
    EXPECT_FALSE(Application->Abandoned());
    EXPECT_EQ(Application->EndSignal(), SIGTERM);
    EXPECT_TRUE(boxes.Done());
    EXPECT_TRUE(WaitUntil([this] { return loop->MountPoints().empty(); }, std::chrono::seconds(30)))
        << "still mounted at " << Joined(loop->MountPoints());
    EXPECT_EQ(DirtyFlag(0), 0);
    ASSERT_TRUE(loop->Eject());
    const auto names = NamesOn(loop->Image(0));
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{});
    std::string report;
    EXPECT_TRUE(LoopDrive::Run({"fsck.fat", "-n", loop->Image(0)}, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Split, FatSignalMidPiece,
                         testing::Values(FatCase{"Fat16StickMountedByTheProgram", {"-F", "16"}, 16 * kMiB, 0x25,
                                                 Arrival::LeftUnmounted, kSourceName, 1, Half}),
                         PrintCase);

}  // namespace
