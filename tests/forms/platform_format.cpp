// SHFormatDrive on a loop device of the test's own: our format dialog formatting with
// mkfs (FAT checked with fsck.fat and minfo, ext2 mounted again where it was), through a
// UDisks2 on a private bus, or through the desktop's tool; and the drives it refuses.
#include "FakeUDisks.h"
#include "FormatDialogs.h"
#include "LoopDrive.h"
#include "ScratchDisk.h"
#include "TestSupport.h"

#include <storage/DriveDiscovery.h>
#include <storage/FormatMedium.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>
#include <forms/TestHooks.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>


#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>

using namespace storage;

namespace {

// The opens of one device file, by the thread they came from.
struct DeviceOpens {
    // Guards the fields below, since open() may be called from several threads at once.
    std::mutex mutex;
    // Empty while nothing is watched.
    std::string device;
    int onGui = 0;
    int elsewhere = 0;
};
// Global because the replaced open() has no other way to reach the counters; hence one watch at a
// time.
DeviceOpens gOpens;

// Counts the opens of `device` while it lives.
class WatchOpens {
public:
    explicit WatchOpens(const std::string& device) {
        // The name and the counters change under one lock, so an open on another thread is counted
        // wholly in this watch or not at all.
        std::lock_guard lock(gOpens.mutex);
        gOpens.device = device;
        gOpens.onGui = gOpens.elsewhere = 0;
    }
    ~WatchOpens() {
        std::lock_guard lock(gOpens.mutex);
        // Clearing the name is what stops the counting.
        gOpens.device.clear();
    }
    int OnGui() {
        std::lock_guard lock(gOpens.mutex);
        return gOpens.onGui;
    }
    int Elsewhere() {
        std::lock_guard lock(gOpens.mutex);
        return gOpens.elsewhere;
    }
};

}  // namespace

// This program's own open(), in front of the C library's: the layer's opens of a watched
// device are counted by thread (the GUI thread must never open one: it may seek or hang).
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    // RTLD_NEXT finds the definition after this program's own; looking up "open" the default way
    // could find this function again and recurse. The lookup is done once, at the first call.
    static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    {
        // The lock is released before the real open below, so a device slow to open does not hold
        // up other threads' opens.
        std::lock_guard lock(gOpens.mutex);
        // Compares the path as text: the same device opened under another name, such as a symbolic
        // link, is not counted.
        if (!gOpens.device.empty() && gOpens.device == path)
            ++(platform_detail::OnGuiThread() ? gOpens.onGui : gOpens.elsewhere);
    }
    return next(path, flags, mode);
}

namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives an empty string, so a search in it finds nothing.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A message with %1 standing for a path.
QString Message(const char* pattern, const std::string& path) {
    // A pattern without %1 comes back unchanged, which suits the messages that name no path.
    QString text = QString::fromUtf8(pattern);
    return text.replace(QStringLiteral("%1"), QString::fromStdString(path));
}

bool KernelHas(const std::string& fileSystem) {
    // The tab and the newline make it match a whole name: without them "fat" would be found inside
    // "vfat".
    return ReadText("/proc/filesystems").find("\t" + fileSystem + "\n") != std::string::npos;
}

// Calls `fn` on the GUI thread, or on another thread while the GUI runs its event loop.
DWORD CallFrom(bool otherThread, const std::function<DWORD()>& fn) {
    if (!otherThread) return fn();
    // Set after value is written, so the result is complete once the wait sees it.
    std::atomic<bool> done{false};
    DWORD value = 0;
    std::thread t([&] {
        value = fn();
        done = true;
    });
    // The event loop must run here, since a worker's dialog lives on the GUI thread. On a timeout
    // the program aborts: the thread still refers to these locals, so returning is not possible.
    if (!WaitUntil([&] { return done.load(); }, std::chrono::minutes(2))) {
        std::fprintf(stderr, "SHFormatDrive never returned\n");
        std::abort();
    }
    t.join();
    return value;
}

// Drive a: on a loop device of the test's own, no system bus, no desktop tool.
class FormatMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped rather than failed where the machine does not allow loop devices or mounts.
        if (!LoopDrive::Available() || !ScratchDisk::CanMount()) GTEST_SKIP() << "loop devices and mounts need root";
        ASSERT_TRUE(loop_.emplace().Ok());
        // Hides the machine's own UDisks2, which would otherwise be able to take part in the
        // format.
        noBus_.emplace();
        // No desktop format tool: our own dialog.
        path_.emplace("PATH", PathWithout("gnome-disks"));
        // Only a: is the test's device; the drive map replaces whatever the machine would offer.
        table_.emplace("a=" + Loop().Device() + ";c=/");
    }
    void TearDown() override {
        // The settings are undone before the loop device they refer to goes. This also runs after
        // a skipped SetUp, where resetting an empty optional does nothing.
        SetFormatHook(nullptr);
        path_.reset();
        table_.reset();
        noBus_.reset();
        loop_.reset();
    }
    // Valid only once SetUp has filled loop_.
    LoopDrive& Loop() { return *loop_; }
    std::optional<ScopedEnv> path_;

    // Disk `i` in the drive and mounted at media/<label>, with an old file on it.
    std::string InsertMountedWithAFile(int i, const std::string& label) {
        // An empty result tells the caller that no disk went in; callers assert on it before going
        // on.
        if (!Loop().Insert(i)) return "";
        const std::string dir = Loop().MountAt(label);
        // The temporary stream closes at the end of the statement; left open, it would keep the
        // disk busy and stop the unmount.
        std::ofstream(dir + "/vieux.txt") << "ancien contenu";
        return dir;
    }

    static std::string Minfo(const std::string& image) {
        std::string out;
        // "::" is how mtools names the image given with -i.
        EXPECT_TRUE(LoopDrive::Run({"minfo", "-i", image, "::"}, &out)) << out;
        return out;
    }
    static bool FatIsClean(const std::string& image) {
        std::string out;
        // With -n the check only reads, so it cannot repair the very fault it should report.
        const bool ok = LoopDrive::Run({"fsck.fat", "-n", image}, &out);
        if (!ok) ADD_FAILURE() << out;
        return ok;
    }

private:
    std::optional<LoopDrive> loop_;
    std::optional<NoSystemBus> noBus_;
    std::optional<DriveMapSetting> table_;
};

// ---------------------------------------------------------------- formatting with mkfs

enum class Medium { MountedExt2, Blank };

// One format through our own dialog: the disk it starts from, the choices made in the dialog, and
// the thread that calls SHFormatDrive.
struct MkfsCase {
    const char* name;
    Medium medium;
    const char* fileSystem;
    // As typed by the user; the FAT label expected on the disk is derived from it with FatLabel.
    const char* label;
    bool quick;
    bool fromWorker;
};
std::ostream& operator<<(std::ostream& out, const MkfsCase& c) { return out << c.name; }

// Put on a blank disk beforehand and looked for in its image afterwards, to tell a quick format
// from a full one.
const std::string kMark = "LE-RESTE-DU-DISQUE";

class FormatsDirectly : public FormatMedia, public ::testing::WithParamInterface<MkfsCase> {};

TEST_P(FormatsDirectly, WhenTheUserMayWriteTheDevice) {
    const MkfsCase& c = GetParam();
    // The blank is 1,474,560 bytes, and the capacity expected below is the same for the ext2 disk.
    const int disk = c.medium == Medium::Blank ? Loop().AddBlank(1474560, kMark) : Loop().AddExt2("DISQUE1");
    std::string dir;
    if (c.medium == Medium::MountedExt2) ASSERT_FALSE((dir = InsertMountedWithAFile(disk, "DISQUE1")).empty());
    else ASSERT_TRUE(Loop().Insert(disk));

    FormatSeen seen;
    // Set up before the call, because SHFormatDrive does not return until the dialog is done with.
    DriveFormatDialog(seen, ChooseFormat(c.fileSystem, QString::fromUtf8(c.label), c.quick));
    const DWORD answer = CallFrom(c.fromWorker, [] { return SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, 0); });
    // Stops here when no dialog came: the other fields of seen would then mean nothing.
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(answer, 0u) << seen.status.toStdString();
    EXPECT_EQ(seen.title, QString::fromUtf8("Formater l'unité a:"));
    EXPECT_EQ(seen.drive, QString::fromStdString("Unité : a: (" + Loop().Device() + ")"));
    // 1,474,560 / 1,048,576 is 1.40625, shown as 1,41.
    EXPECT_EQ(seen.capacity, QString::fromUtf8("1,41 Mo (1 474 560 octets)"));
    const QStringList offered =
        storage::ExfatAvailable() ? QStringList{"FAT", "exFAT", "ext2"} : QStringList{"FAT", "ext2"};
    EXPECT_EQ(seen.fileSystems, offered);
    EXPECT_TRUE(seen.quickChecked);   // SHFormatDrive without SHFMT_OPT_FULL
    // A call from the worker must not block the application's other windows, while one from the
    // GUI thread is modal to them.
    EXPECT_EQ(seen.modality, c.fromWorker ? Qt::NonModal : Qt::ApplicationModal);

    const bool fat = std::string(c.fileSystem) == "FAT";
    // Mounted again where it was when the kernel knows the new file system.
    const bool remounted = !dir.empty() && KernelHas(fat ? "vfat" : "ext2");
    if (remounted) {
        EXPECT_EQ(seen.status, QString::fromStdString("Formatage terminé. Le disque est monté dans " + dir + "."));
        EXPECT_EQ(Loop().MountPoints(), std::vector<std::string>{dir});
        // The old file must be missing from the mount, which shows that the new file system is the
        // one mounted there.
        EXPECT_FALSE(fs::exists(dir + "/vieux.txt"));
    } else if (!dir.empty()) {
        EXPECT_EQ(seen.status, QString::fromStdString("Formatage terminé. Il n'a pas pu être monté de nouveau dans " +
                                                      dir + "."));
        EXPECT_TRUE(Loop().MountPoints().empty());
    } else {
        EXPECT_EQ(seen.status, QString::fromUtf8("Formatage terminé."));
    }
    // Ejected before the image is examined, so that the checks do not run on a disk still mounted.
    ASSERT_TRUE(Loop().Eject());

    const std::string image = Loop().Image(disk);
    if (fat) {
        EXPECT_TRUE(FatIsClean(image));
        // No closing quote in the pattern, since a FAT label is padded with spaces to eleven
        // characters. An empty label is expected to read as NO NAME.
        const std::string label = *c.label ? "disk label=\"" + storage::FatLabel(c.label) : "disk label=\"NO NAME";
        EXPECT_NE(Minfo(image).find(label), std::string::npos) << Minfo(image);
    } else {
        std::string out;
        // -f forces a full check even when the file system is marked clean, and -n keeps it from
        // writing.
        EXPECT_TRUE(LoopDrive::Run({"e2fsck", "-n", "-f", image}, &out)) << out;
        EXPECT_TRUE(LoopDrive::Run({"e2label", image}, &out));
        EXPECT_EQ(out, std::string(c.label) + "\n");
        EXPECT_EQ(Loop().FilesOn(disk), std::vector<std::string>{});
    }
    // A full format leaves nothing of the old disk; a quick one only writes a file system.
    if (c.medium == Medium::Blank) {
        const std::string bytes = ReadText(image);
        // One comparison covers both ways: the mark must still be there after a quick format and
        // must be gone after a full one.
        EXPECT_EQ(bytes.find(kMark) != std::string::npos, c.quick);
    }
}

// The last argument turns each case's name into part of the test's name, so it must hold letters
// and digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatsDirectly,
    ::testing::Values(MkfsCase{"FatQuickOverAMountedDisk", Medium::MountedExt2, "FAT", "Été 2024", true, false},
                      MkfsCase{"FatQuickFromTheWorker", Medium::Blank, "FAT", "", true, true},
                      MkfsCase{"FatFullErasesTheWholeDisk", Medium::Blank, "FAT", "DISQUE", false, false},
                      MkfsCase{"Ext2MountedAgainWhereItWas", Medium::MountedExt2, "ext2", "Mes photos", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormatMedia, AFullFormatIsAskedForWithShfmtOptFull) {
    const int disk = Loop().AddBlank(1474560, kMark);
    ASSERT_TRUE(Loop().Insert(disk));
    FormatSeen seen;
    // Starts true so that the test fails if the dialog never came up to be asked.
    bool quickOffered = true;
    // Only reads the box and changes nothing, so the full format can come from SHFMT_OPT_FULL
    // alone.
    DriveFormatDialog(seen, [&](QDialog* d) { quickOffered = d->findChild<QCheckBox*>("quick")->isChecked(); });
    EXPECT_EQ(SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, SHFMT_OPT_FULL), 0u);
    EXPECT_FALSE(quickOffered);
    ASSERT_TRUE(Loop().Eject());
    EXPECT_EQ(ReadText(Loop().Image(disk)).find(kMark), std::string::npos);
}

// A format that cannot go on ends with the disk as it was, and the pass goes on.
enum class Spoil { MediumTakenOut, FileOpenOnIt, ClosedWithoutStarting };

// One way of spoiling a format, with the code SHFormatDrive must return and the text the dialog
// must show.
struct SpoilCase {
    const char* name;
    Spoil spoil;
    DWORD answer;
    const char* status;   // %1: where the disk is mounted
};
std::ostream& operator<<(std::ostream& out, const SpoilCase& c) { return out << c.name; }

class FormatStops : public FormatMedia, public ::testing::WithParamInterface<SpoilCase> {};

TEST_P(FormatStops, AndTheDiskIsLeftAsItWas) {
    const SpoilCase& c = GetParam();
    const int disk = Loop().AddExt2("DISQUE1");
    const std::string dir = InsertMountedWithAFile(disk, "DISQUE1");
    ASSERT_FALSE(dir.empty());
    // Stays -1 unless the test opens the file, and decides the close further down.
    int open = -1;
    FormatSeen seen;
    // This case cannot use DriveFormatDialog, which goes on to start the format; it closes the
    // dialog itself and leaves seen.status empty, as its case expects.
    if (c.spoil == Spoil::ClosedWithoutStarting) {
        // A timer, because SHFormatDrive blocks this thread and only its event loop can still run
        // code here.
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen] {
            if (QDialog* d = VisibleDialog(QStringLiteral("FormatMediumDialog"))) {
                seen.shown = true;
                d->reject();
                timer->stop();
                timer->deleteLater();
            }
        });
        timer->start(5);
    } else {
        // Runs with the dialog already up and the format not yet started, so the dialog opened on
        // a disk that was still in order.
        DriveFormatDialog(seen, [&](QDialog*) {
            if (c.spoil == Spoil::MediumTakenOut) Loop().Eject();
            else open = FileOpen("a:\\vieux.txt", fmOpenRead);
        });
    }
    const DWORD answer = SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, 0);
    // Closed before the eject below, which could not unmount a disk with an open file.
    if (open >= 0) FileClose(open);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.status, Message(c.status, dir));
    ASSERT_TRUE(Loop().Eject());
    // The file written before the attempt must be all the disk holds, whichever way the format was
    // stopped.
    EXPECT_EQ(Loop().FilesOn(disk), std::vector<std::string>{"vieux.txt"});
}

// Each way of stopping has its own code: SHFMT_NOFORMAT without a disk, SHFMT_ERROR for a disk in
// use, SHFMT_CANCEL when the user closes the dialog.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatStops,
    ::testing::Values(
        SpoilCase{"MediumTakenOutBeforeStart", Spoil::MediumTakenOut, SHFMT_NOFORMAT,
                  "Il n'y a pas de disque dans l'unité a:. Insérez un disque, puis réessayez."},
        SpoilCase{"FileOpenOnTheDisk", Spoil::FileOpenOnIt, SHFMT_ERROR,
                  "Le disque est en cours d'utilisation (%1) : rien n'a été formaté."},
        SpoilCase{"ClosedWithoutStarting", Spoil::ClosedWithoutStarting, SHFMT_CANCEL, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- drives never formatted

enum class Refused { DirectoryOnALoopDevice, RamDisk, EmptyDrive, Unplugged };

// A drive that must be refused before any format dialog opens, and the reason given to the user.
struct RefusalCase {
    const char* name;
    Refused drive;
    const char* reason;   // %1: the drive's directory or device
};
std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class FormatRefused : public FormatMedia, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FormatRefused, SaysWhyAndTouchesNothing) {
    const RefusalCase& c = GetParam();
    const int disk = Loop().AddExt2("DISQUE1");
    // Declared before the table so that it is destroyed after it: the mapping to its directory
    // goes first.
    ScratchDisk ram;
    // Replaces the fixture's drive map for this test only; left empty for the empty drive, which
    // uses the fixture's a: as it is.
    std::optional<DriveMapSetting> table;
    std::string where;
    switch (c.drive) {
    case Refused::DirectoryOnALoopDevice:
        // A loop device the user did not name: an image file of the system, not a drive.
        where = InsertMountedWithAFile(disk, "DISQUE1");
        // Maps d: to the mount directory rather than to the device, which is what makes the
        // refusal due.
        table.emplace("d=" + where);
        break;
    case Refused::RamDisk:
        ASSERT_TRUE(ram.Mount());
        where = ram.Dir();
        table.emplace("d=" + where);
        break;
    // Nothing was inserted, so a: is a known drive with no disk in it.
    case Refused::EmptyDrive: where = Loop().Device(); break;
    case Refused::Unplugged:
        where = "/dev/morcelor-test-debranche";
        // The device named here is expected not to exist, as with a reader pulled out after its
        // drive was set up.
        table.emplace("d=" + where);
        break;
    }
    // SHFormatDrive counts drives from a: as 0, so d: is 3.
    const UINT number = c.drive == Refused::EmptyDrive ? 0 : 3;
    FormatSeen seen;
    QString reason;
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen, &reason] {
        // Waits for the dialog that explains a refusal, which is not the one that offers a format.
        QDialog* d = VisibleDialog(QStringLiteral("FormatDriveDialog"));
        if (!d) return;
        seen.shown = true;
        // Read before the click, which closes the dialog and may destroy its label.
        reason = LabelText(d, "reason");
        d->findChild<QDialogButtonBox*>()->buttons().at(0)->click();
        timer->stop();
        timer->deleteLater();
    });
    timer->start(5);
    EXPECT_EQ(SHFormatDrive(nullptr, number, SHFMT_ID_DEFAULT, 0), SHFMT_NOFORMAT);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(reason, Message(c.reason, where));
    // The format dialog must not be up either once the refusal has been closed.
    EXPECT_EQ(VisibleDialog(QStringLiteral("FormatMediumDialog")), nullptr);
    // Only this case puts a disk in the drive, so only here is there a file whose survival can be
    // checked.
    if (c.drive == Refused::DirectoryOnALoopDevice) {
        ASSERT_TRUE(Loop().Eject());
        EXPECT_EQ(Loop().FilesOn(disk), std::vector<std::string>{"vieux.txt"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drives, FormatRefused,
    ::testing::Values(
        RefusalCase{"DirectoryOnALoopDevice", Refused::DirectoryOnALoopDevice,
                    "L'unité d: (%1) n'est pas un support amovible : elle ne peut pas être formatée."},
        RefusalCase{"RamDisk", Refused::RamDisk,
                    "L'unité d: (%1) est un disque en mémoire : elle ne peut pas être formatée."},
        RefusalCase{"EmptyDrive", Refused::EmptyDrive,
                    "Il n'y a pas de disque dans l'unité a:. Insérez un disque, puis réessayez."},
        RefusalCase{"Unplugged", Refused::Unplugged,
                    "Le lecteur de l'unité d: (%1) n'est pas un disque branché : rien n'a été formaté."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- through UDisks2

struct UDisksFormatCase {
    // The first four fields are what the user chooses; the rest is what UDisks2 must receive and
    // do.
    const char* name;
    const char* fileSystem;
    const char* label;
    bool quick;
    std::string type;                 // what UDisks2 is asked for
    // Compared as a whole, so an option too many fails the test just as a missing one does.
    QVariantMap options;
    bool mountedAfter;                // the fake mounts what the kernel knows
};
std::ostream& operator<<(std::ostream& out, const UDisksFormatCase& c) { return out << c.name; }

class FormatsThroughUDisks : public WithFakeUDisks<FormatMedia>,
                             public ::testing::WithParamInterface<UDisksFormatCase> {};

TEST_P(FormatsThroughUDisks, WhichUnmountsFormatsAndMountsAgain) {
    const UDisksFormatCase& c = GetParam();
    const int disk = Loop().AddExt2("DISQUE1");
    ASSERT_FALSE(InsertMountedWithAFile(disk, "DISQUE1").empty());
    FormatSeen seen;
    DriveFormatDialog(seen, ChooseFormat(c.fileSystem, QString::fromUtf8(c.label), c.quick));
    EXPECT_EQ(SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, 0), 0u) << seen.status.toStdString();

    const std::string device = Loop().Device();
    // The whole sequence is compared: the unmount must come before the format and the mount after
    // it, and no other call may be made.
    EXPECT_EQ(UDisks().Methods(),
              (std::vector<std::string>{"ResolveDevice " + device, "Get MountPoints " + device, "Unmount " + device,
                                        "Format " + c.type + " " + device, "Mount " + device}));
    const auto calls = UDisks().Calls();
    // Stops the test on a wrong count, because the next line reads index 3, the Format call.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].options, c.options);
    const bool mounted = c.mountedAfter && KernelHas(c.type);
    // The mount directory is named after the label for ext2 and after the device for FAT:
    // substr(5) cuts "/dev/", so "/dev/loop7" gives "loop7".
    const std::string dir = Loop().Base() + "/udisks/" + (c.type == "ext2" ? c.label : Loop().Device().substr(5));
    // When the mount fails, the format still counts as done and the status says no more than that.
    EXPECT_EQ(seen.status, QString::fromStdString(mounted ? "Formatage terminé. Le disque est monté dans " + dir + "."
                                                          : "Formatage terminé."));
    ASSERT_TRUE(Loop().Eject());
    if (c.type == "vfat") {
        EXPECT_TRUE(FatIsClean(Loop().Image(disk)));
    } else {
        EXPECT_EQ(Loop().FilesOn(disk), std::vector<std::string>{});
    }
}

// The FAT label is fitted to what FAT takes: "Clé n°1" is sent as "CLE N1". A full format adds the
// erase option, and ext2 asks for ownership so that the user can write to the new disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatsThroughUDisks,
    ::testing::Values(UDisksFormatCase{"FatQuick", "FAT", "Clé n°1", true, "vfat", {{"label", "CLE N1"}}, true},
                      UDisksFormatCase{"Ext2FullOwnedByTheUser", "ext2", "Photos", false, "ext2",
                                       {{"label", "Photos"}, {"erase", "zero"}, {"take-ownership", true}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormatMedia, AFormatUDisksDoesNotAuthorizeErasesNothing) {
    if (!PrivateBus::Available()) GTEST_SKIP() << "no dbus-daemon";
    // Overrides the fixture's missing bus until the end of the test.
    UDisksOnPrivateBus onBus;
    ASSERT_TRUE(onBus.Start(Loop().Device(), Loop().Base()));
    FakeUDisks& udisks = onBus.UDisks();
    const int disk = Loop().AddExt2("DISQUE1");
    ASSERT_FALSE(InsertMountedWithAFile(disk, "DISQUE1").empty());
    // Stands for the user dismissing the password prompt; only the next Format call fails.
    udisks.Fail("Format", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "Dismissed");
    FormatSeen seen;
    DriveFormatDialog(seen, ChooseFormat("FAT", "X", true));
    EXPECT_EQ(SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, 0), SHFMT_ERROR);
    EXPECT_EQ(seen.status, QString::fromUtf8("Le formatage n'a pas été autorisé : le disque n'a pas été effacé."));
    ASSERT_TRUE(Loop().Eject());
    // The refusal comes at the Format call, so the disk must still hold its old file.
    EXPECT_EQ(Loop().FilesOn(disk), std::vector<std::string>{"vieux.txt"});
}

// ---------------------------------------------------------------- the desktop's tool

struct DesktopCase {
    const char* name;
    bool writesAFileSystem;
    bool fromWorker;
    DWORD answer;
};
std::ostream& operator<<(std::ostream& out, const DesktopCase& c) { return out << c.name; }

class DesktopFormatter : public FormatMedia, public ::testing::WithParamInterface<DesktopCase> {};

// A stand-in for GNOME Disks: it notes its arguments, stays up until the test says
// "go" (which only a GUI whose event loop runs can say), and formats or not.
TEST_P(DesktopFormatter, RunsWhileTheGuiGoesOnAndTellsWhetherTheDiskChanged) {
    const DesktopCase& c = GetParam();
    const int disk = Loop().AddBlank(1474560);
    ASSERT_TRUE(Loop().Insert(disk));
    const std::string dir = Loop().Base();
    const std::string tool = dir + "/gnome-disks";
    // The script formats "$2", the device, as the arguments are --block-device, the device, then
    // --format-device. It adds the sbin directories because mkfs.fat may lie outside a user's
    // PATH, and -I lets mkfs.fat take a whole device.
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << dir << "/args'\n"
                        << "while [ ! -e '" << dir << "/go' ]; do sleep 0.01; done\n"
                        << (c.writesAFileSystem ? "PATH=/usr/sbin:/sbin:$PATH exec mkfs.fat -I -n BUREAU \"$2\" >/dev/null\n"
                                                : "exit 0\n");
    // Without the execute permission the script could not be run from PATH.
    fs::permissions(tool, fs::perms::owner_all);
    // Puts the script's directory in PATH while keeping out a real gnome-disks. It is destroyed
    // before TearDown restores the fixture's own setting.
    ScopedEnv path("PATH", PathWithout("gnome-disks", dir));

    bool saidGo = false;
    auto* timer = new QTimer(qApp);
    // Fires only while the GUI event loop runs: a blocked GUI would leave the script waiting for
    // "go" and the call would not return.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, dir, &saidGo] {
        // The file of arguments shows that the tool has started; its contents are read only after
        // the tool has ended.
        if (!fs::exists(dir + "/args")) return;
        std::ofstream(dir + "/go") << "";
        saidGo = true;
        timer->stop();
        timer->deleteLater();
    });
    timer->start(5);
    // Starts after the disk is in, so that only opens made from the format call onwards are
    // counted.
    WatchOpens opens(Loop().Device());
    const DWORD answer = CallFrom(c.fromWorker, [] { return SHFormatDrive(nullptr, 0, SHFMT_ID_DEFAULT, 0); });
    // The assessment and the fingerprints before and after open the device, never on the
    // GUI thread, which goes on painting meanwhile.
    EXPECT_EQ(opens.OnGui(), 0);
    // At least one for the assessment and one for each of the two fingerprints.
    EXPECT_GE(opens.Elsewhere(), 3);
    EXPECT_TRUE(saidGo);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(ReadText(dir + "/args"), "--block-device\n" + Loop().Device() + "\n--format-device\n");
    // Our own dialog must not appear when the desktop has a tool, even if that tool formatted
    // nothing.
    EXPECT_EQ(VisibleDialog(QStringLiteral("FormatMediumDialog")), nullptr);
    ASSERT_TRUE(Loop().Eject());
    if (c.writesAFileSystem) {
        // The label given by the script shows that its file system is the one on the disk.
        EXPECT_NE(Minfo(Loop().Image(disk)).find("disk label=\"BUREAU"), std::string::npos);
    }
}

// Closing the tool without formatting counts as a cancel, even though the tool itself ended
// normally.
INSTANTIATE_TEST_SUITE_P(Cases, DesktopFormatter,
                         ::testing::Values(DesktopCase{"FormattedFromTheGuiThread", true, false, 0},
                                           DesktopCase{"FormattedFromTheWorker", true, true, 0},
                                           DesktopCase{"ClosedWithoutFormatting", false, true, SHFMT_CANCEL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
