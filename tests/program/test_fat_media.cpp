// Splits onto real FAT media with the real UDisks2 daemon, as a user's desktop has them:
// drive a: is a loop device of the test's own and "the next disk" is the next FAT image
// in it. Runs inside the user-mode kernel of tests/uml (real vfat, udevd, udisksd);
// CTest starts it through tests/uml/uml-run.sh --udisks.
#include "FormatDialogs.h"
#include "LoopDrive.h"
#include "SplitSupport.h"

#include "MorcelFN.h"

#include <runtime/GuiThread.h>

#include <storage/UDisks.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <thread>

#include <sys/mount.h>
#include <sys/statvfs.h>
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
        std::vector<std::string> args{"mkfs.fat", "--mbr=n", "-n", label, "-i", Serial(n)};
        args.insert(args.end(), GetParam().mkfs.begin(), GetParam().mkfs.end());
        args.push_back(loop->Image(i));
        std::string out;
        EXPECT_TRUE(LoopDrive::Run(args, &out)) << out;
        return i;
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
        if (n == count) expected.push_back(c.sourceName + ".mcl");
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
std::uint64_t Half(std::uint64_t free, std::uint64_t) { return free / 2; }
std::uint64_t AllButTenKilobytes(std::uint64_t free, std::uint64_t) { return free - 10'000; }

constexpr std::uint64_t kFloppy = 1440 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The last disk keeps exactly one allocation unit free where the count file must fit.
INSTANTIATE_TEST_SUITE_P(
    Split, FatMedia,
    testing::Values(
        FatCase{"ThreeFat12FloppiesTheLastFilledButOneUnit", {"-F", "12"}, kFloppy, 0x25,
                Arrival::MountedByDesktop, kSourceName, 2, OneUnit},
        FatCase{"Fat16SticksMountedByTheProgram", {"-F", "16"}, 16 * kMiB, 0x25, Arrival::LeftUnmounted,
                kSourceName, 1, Half},
        FatCase{"Fat32SticksTheLastFilledButOneUnit", {"-F", "32", "-s", "1"}, 34 * kMiB, 0x41,
                Arrival::MountedByDesktop, kSourceName, 1, OneUnit},
        FatCase{"LongestNameFatTakes", {"-F", "12"}, kFloppy, 0x25, Arrival::MountedByDesktop, LongName(251), 0,
                AllButTenKilobytes},
        FatCase{"EffacerSupportFormatsThroughUDisks", {"-F", "12"}, kFloppy, 0x25, Arrival::Erased, kSourceName, 1,
                Half}),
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
    EXPECT_EQ(watch.statuses.back(), "Découpage incomplet. 0 disques utilisés.");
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

}  // namespace
