// Drives that follow their medium: where a reader's medium is (from mountinfo and sysfs
// fixtures), what may be formatted, label and mkfs rules; then a loop device of the
// test's own whose medium changes and is mounted at different places, not mounted at
// all (mounted through a UDisks2 on a private bus, or not ready without one), or absent.
#include "FakeSystem.h"
#include "FakeUDisks.h"
#include "LoopDrive.h"
#include "ScratchDisk.h"
#include "TestSupport.h"

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <storage/FormatMedium.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

using namespace storage;

namespace {

using storage::FormatVerdict;

// ---------------------------------------------------------------- where the medium is

FakeSystem Readers() {
    // Each Disk() takes a name, the kernel's major:minor numbers, a size in 512-byte sectors and,
    // for removable disks, "1". The numbers must agree with those in the mountinfo lines of
    // kMedia, since they tie a mount to its disk.
    FakeSystem s;
    s.Disk("fd0", "2:0", "2880", "1");
    s.Disk("sdb", "8:16", "7000000", "1");
    s.Partition("sdb", "sdb1", "8:17", "2000000", 1);
    s.Partition("sdb", "sdb2", "8:18", "2000000", 2);
    // As text, sdb10 sorts before sdb2. Number 10 is there so that a plain sort by name would fail
    // the PartitionsToMountInTheirOrder case.
    s.Partition("sdb", "sdb10", "8:26", "2000000", 10);
    // The device node exists but holds zero sectors, which has to read as NoMedium and not as
    // NoReader.
    s.Disk("sdc", "8:32", "0", "1");
    s.Disk("sdd", "8:48", "4000000", "1");
    s.Partition("sdd", "sdd1", "8:49", "4000000", 1);
    // No partitions here, so the volume to mount is the device itself.
    s.Disk("loop100", "7:100", "2880");
    // The mount lines speak of sdb1, so a reader given by this link matches only once the link is
    // followed to /dev/sdb.
    s.links["/dev/disk/by-id/usb-Lecteur"] = "/dev/sdb";
    return s;
}

// One row: the reader asked for, the state of the machine (mountinfo text and open errors), then
// the four fields that FindMedium must return.
struct MediumCase {
    const char* name;
    std::string reader;
    std::string mountinfo;
    // The errno that opening a device gives, by device path. ENXIO and ENOMEDIUM mean that no disk
    // is in. EACCES says nothing about the medium, so that row still expects NotMounted and the
    // volume to try.
    std::map<std::string, int> openErrors;
    MediumState state;
    std::string directory;
    std::string volume;
    // The volumes that could be mounted, in the order to try them. Empty when the medium is
    // already mounted, absent, or in use at a place of the system.
    std::vector<std::string> volumes;
};
std::ostream& operator<<(std::ostream& out, const MediumCase& c) { return out << c.name; }

// A mountinfo line reads: mount number, parent, major:minor, root within the volume, mount point,
// options, then after the dash the type, source and options. In MatchedByDeviceNumbers the source
// is /dev/root, so 7:100 alone leads to loop100. In WholeMediumRatherThanABoundFolder the first
// line has root /photos and is passed over for the second, whose root is /. In
// HiddenUnderAnotherMount the tmpfs is mounted later on the same /mnt/a, so the floppy can't be
// reached there and is offered for mounting again.
const MediumCase kMedia[] = {
    {"FloppyMounted", "/dev/fd0", "1 0 2:0 / /mnt/disquette rw - vfat /dev/fd0 rw\n", {},
     MediumState::Mounted, "/mnt/disquette", "/dev/fd0", {}},
    {"PartitionMountedWhereverItsLabelSays", "/dev/sdb", "1 0 8:18 / /media/u/DISQUE2 rw - vfat /dev/sdb2 rw\n", {},
     MediumState::Mounted, "/media/u/DISQUE2", "/dev/sdb2", {}},
    {"ReaderNamedByALink", "/dev/disk/by-id/usb-Lecteur", "1 0 8:17 / /media/u/CLE rw - vfat /dev/sdb1 rw\n", {},
     MediumState::Mounted, "/media/u/CLE", "/dev/sdb1", {}},
    {"WholeMediumRatherThanABoundFolder", "/dev/sdb",
     "1 0 8:17 /photos /mnt/photos rw - vfat /dev/sdb1 rw\n2 0 8:17 / /media/u/CLE rw - vfat /dev/sdb1 rw\n", {},
     MediumState::Mounted, "/media/u/CLE", "/dev/sdb1", {}},
    {"MatchedByDeviceNumbers", "/dev/loop100", "1 0 7:100 / /mnt/image rw - ext2 /dev/root rw\n", {},
     MediumState::Mounted, "/mnt/image", "/dev/loop100", {}},
    // Files never go under a mount that another one hides, nor to a place of the system.
    {"HiddenUnderAnotherMount", "/dev/fd0",
     "1 0 2:0 / /mnt/a rw - vfat /dev/fd0 rw\n2 0 0:44 / /mnt/a rw - tmpfs tmpfs rw\n", {},
     MediumState::NotMounted, "", "", {"/dev/fd0"}},
    {"OnlyMountedAtAPlaceOfTheSystem", "/dev/sdd", "1 0 8:49 / /boot rw - ext4 /dev/sdd1 rw\n", {},
     MediumState::NotMounted, "", "", {}},
    {"PartitionsToMountInTheirOrder", "/dev/sdb", "", {}, MediumState::NotMounted, "", "",
     {"/dev/sdb1", "/dev/sdb2", "/dev/sdb10"}},
    {"WholeMediumToMount", "/dev/loop100", "", {}, MediumState::NotMounted, "", "", {"/dev/loop100"}},
    {"AnotherDisksMountIsNotThisOne", "/dev/sdd", "1 0 8:17 / /media/u/CLE rw - vfat /dev/sdb1 rw\n", {},
     MediumState::NotMounted, "", "", {"/dev/sdd1"}},
    {"EmptyCardReaderHasSizeZero", "/dev/sdc", "", {}, MediumState::NoMedium, "", "", {}},
    {"FloppyDriveSaysNoDisk", "/dev/fd0", "", {{"/dev/fd0", ENXIO}}, MediumState::NoMedium, "", "", {}},
    {"ReaderSaysNoMedium", "/dev/sdd", "", {{"/dev/sdd", ENOMEDIUM}}, MediumState::NoMedium, "", "", {}},
    {"OpenRefusedIsNoEmptyDrive", "/dev/fd0", "", {{"/dev/fd0", EACCES}}, MediumState::NotMounted, "", "",
     {"/dev/fd0"}},
    {"Unplugged", "/dev/sdz", "", {}, MediumState::NoReader, "", "", {}},
    {"NoDevicePath", "/srv/disquette", "", {}, MediumState::NoReader, "", "", {}},
};

class FindMediumTest : public ::testing::TestWithParam<MediumCase> {};

TEST_P(FindMediumTest, ReadsTheMountsAndSysfs) {
    const MediumCase& c = GetParam();
    // Built anew for each row, so the open errors of one case can't reach the next.
    FakeSystem system = Readers();
    system.openErrors = c.openErrors;
    // The mounts come from the row's text and the device answers from the fake's probe, so this
    // case needs neither root nor real disks.
    const MediumPlace place = FindMedium(c.reader, ParseMountInfo(c.mountinfo), system.Probe());
    EXPECT_EQ(place.state, c.state);
    EXPECT_EQ(place.directory, c.directory);
    EXPECT_EQ(place.volume, c.volume);
    EXPECT_EQ(place.volumes, c.volumes);
}

// The row's name becomes part of the test's name. GoogleTest takes only letters, digits and
// underscores there, and two rows can't share a name.
INSTANTIATE_TEST_SUITE_P(Media, FindMediumTest, ::testing::ValuesIn(kMedia),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- what may be formatted

FakeSystem Machine() {
    // The disks that kAssessments asks about. Each one adds a single reason to refuse or accept,
    // and its major:minor numbers must stay in step with kMachineMounts.
    FakeSystem s;
    s.Disk("nvme0n1", "259:0", "1000000000");
    s.Partition("nvme0n1", "nvme0n1p1", "259:1", "1000000", 1);
    s.Partition("nvme0n1", "nvme0n1p2", "259:2", "900000000", 2);
    s.Disk("sda", "8:0", "2000000000");
    s.Partition("sda", "sda1", "8:1", "2000000000", 1);
    s.Disk("fd0", "2:0", "2880", "1");
    s.Disk("sdb", "8:16", "7000000", "1");   // a USB stick
    s.Partition("sdb", "sdb1", "8:17", "6990000", 1);
    s.labels["/dev/sdb1"] = "CLE";
    s.Disk("sdc", "8:32", "7000000", "1");   // /home on a removable disk
    s.Partition("sdc", "sdc1", "8:33", "7000000", 1);
    // The drive under test sits on sdd1, mounted in a harmless place. The refusal has to come from
    // looking at the other partitions of the same disk.
    s.Disk("sdd", "8:48", "7000000", "1");   // /boot on its second partition
    s.Partition("sdd", "sdd1", "8:49", "3000000", 1);
    s.Partition("sdd", "sdd2", "8:50", "3000000", 2);
    s.Disk("sde", "8:64", "7000000", "1");   // swap on its second partition
    s.Partition("sde", "sde1", "8:65", "3000000", 1);
    s.Partition("sde", "sde2", "8:66", "3000000", 2);
    s.files["/proc/swaps"] = "Filename\tType\tSize\tUsed\tPriority\n/dev/sde2 partition\t1499996\t0\t-2\n";
    s.Disk("sdf", "8:80", "7000000", "1");   // an encrypted stick, open
    s.Partition("sdf", "sdf1", "8:81", "7000000", 1);
    // An entry under holders says that another block device is built on this one. It is what marks
    // the stick as in use, since /media/u/secret is no place of the system.
    s.files["/sys/class/block/sdf1/holders/dm-2"] = "";
    s.Disk("dm-2", "253:2", "6990000");
    s.links["/dev/mapper/secret"] = "/dev/dm-2";
    s.Disk("sdg", "8:96", "7000000", "1");   // /var, encrypted, on a removable disk
    // The path to follow here is sdg, its holder dm-0, the numbers 253:0, then the mount at /var.
    // A system mount found this way outranks the mere fact of having a holder: the expected
    // verdict is SystemDisk, not InUse.
    s.files["/sys/class/block/sdg/holders/dm-0"] = "";
    s.Disk("dm-0", "253:0", "6990000");
    s.links["/dev/mapper/sys-var"] = "/dev/dm-0";
    s.Disk("sdh", "8:112", "0", "1");        // a card reader, empty
    // Size zero as for the empty card reader, yet the expected verdict is CdRom: the kind of drive
    // is judged before the presence of a medium.
    s.Disk("sr0", "11:0", "0", "1");
    s.Disk("mmcblk0", "179:0", "60000000");
    // A card in a slot reports SD here, while soldered storage reports MMC, so this one is refused
    // even when the user names it.
    s.files["/sys/block/mmcblk0/device/type"] = "MMC\n";
    s.Disk("zram0", "252:0", "8000000");
    s.Disk("loop100", "7:100", "2880");
    s.Disk("loop101", "7:101", "2880");
    return s;
}

// Joined to the disks of Machine() by major:minor. The last two lines have major 0, which belongs
// to no block device, so nothing there can be formatted.
const char* const kMachineMounts =
    "1 0 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
    "2 1 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
    "3 1 8:1 / /data rw - ext4 /dev/sda1 rw\n"
    "4 1 8:17 / /media/u/CLE rw - vfat /dev/sdb1 rw\n"
    "5 1 8:33 / /home rw - ext4 /dev/sdc1 rw\n"
    "6 1 8:49 / /media/u/X rw - vfat /dev/sdd1 rw\n"
    "7 1 8:50 / /boot rw - ext4 /dev/sdd2 rw\n"
    "8 1 253:2 / /media/u/secret rw - ext4 /dev/mapper/secret rw\n"
    "9 1 253:0 / /var rw - ext4 /dev/mapper/sys-var rw\n"
    "10 1 7:101 / /mnt/image rw - ext2 /dev/loop101 rw\n"
    "11 1 0:50 / /media/u/ram rw - tmpfs ramdisk rw\n"
    "12 1 0:51 / /mnt/nfs rw - nfs4 serveur:/partage rw\n";

// A drive given by its device, without a directory. The named flag stands for a device that the
// user wrote down: it makes loop100 formattable, but isn't enough for sda, mmcblk0 or zram0.
Drive OnReader(char letter, const std::string& reader, bool named = false) {
    Drive d;
    d.letter = letter;
    d.kind = DriveKind::Removable;
    d.reader = reader;
    d.device = reader;
    d.namedDevice = named;
    return d;
}

// A drive given by a folder alone. It carries no device, so AssessFormat has to find one through
// the mount table, and a folder that isn't a mount point there gets NotADisk.
Drive OnDirectory(char letter, DriveKind kind, const std::string& directory) {
    Drive d;
    d.letter = letter;
    d.kind = kind;
    d.directory = directory;
    d.mountPoint = true;
    return d;
}

// The defaults suit a refusal, so those rows stop after the reason. The test then checks that a
// refused drive comes back with no device, size, mount points or label.
struct AssessCase {
    const char* name;
    std::optional<Drive> drive;
    FormatVerdict verdict;
    std::string reason;                 // "" when formattable
    std::string device = "";            // formattable: what is formatted
    // True when the file system goes on the device itself, false when it goes on a partition.
    bool wholeDevice = false;
    std::uint64_t bytes = 0;
    std::vector<std::string> mountPoints = {};
    std::string label = "";
};
std::ostream& operator<<(std::ostream& out, const AssessCase& c) { return out << c.name; }

// A std::string, so that a literal can be joined to it. It must stay above kAssessments: globals
// of one source file are initialised in the order they are defined, and the table reads it while
// being built.
const std::string kNotFormatted = " : elle ne peut pas être formatée.";

// For MountedStickItsPartition the drive names /dev/sdb, but what is formatted is sdb1, with the
// 6990000 sectors of the partition and not the 7000000 of the disk. The ull suffix matters, as
// 6990000 * 512 is 3578880000 and overflows an int. In BootOnAnotherPartition the drive is on sdd1
// while the message names the whole disk, sdd, because the reason lies on its neighbour sdd2.
const AssessCase kAssessments[] = {
    {"EmptyFloppyDrive", OnReader('a', "/dev/fd0"), FormatVerdict::Formattable, "", "/dev/fd0", true, 2880 * 512},
    {"MountedStickItsPartition", OnReader('d', "/dev/sdb"), FormatVerdict::Formattable, "", "/dev/sdb1", false,
     6990000ull * 512, {"/media/u/CLE"}, "CLE"},
    {"FolderDriveOnAStick", OnDirectory('e', DriveKind::Removable, "/media/u/CLE"), FormatVerdict::Formattable, "",
     "/dev/sdb1", false, 6990000ull * 512, {"/media/u/CLE"}, "CLE"},
    {"LoopDeviceNamedByTheUser", OnReader('a', "/dev/loop100", true), FormatVerdict::Formattable, "",
     "/dev/loop100", true, 2880 * 512},

    {"NoSuchDrive", std::nullopt, FormatVerdict::NoSuchDrive, "L'unité z: n'existe pas."},
    {"Folder", OnDirectory('a', DriveKind::Removable, "/srv/disquette"), FormatVerdict::NotADisk,
     "L'unité a: (/srv/disquette) est un dossier, pas un disque" + kNotFormatted},
    {"NetworkShare", OnDirectory('n', DriveKind::Network, "/mnt/nfs"), FormatVerdict::NotADisk,
     "L'unité n: (/mnt/nfs) est un partage réseau" + kNotFormatted},
    {"RamDisk", OnDirectory('r', DriveKind::Ram, "/media/u/ram"), FormatVerdict::NotADisk,
     "L'unité r: (/media/u/ram) est un disque en mémoire" + kNotFormatted},
    {"CdRomFolder", OnDirectory('e', DriveKind::CDRom, "/media/u/CD"), FormatVerdict::CdRom,
     "L'unité e: (/media/u/CD) est un lecteur de CD-ROM" + kNotFormatted},
    {"CdRomReader", OnReader('e', "/dev/sr0", true), FormatVerdict::CdRom,
     "L'unité e: (/dev/sr0) est un lecteur de CD-ROM" + kNotFormatted},
    {"RootFileSystem", OnDirectory('c', DriveKind::Fixed, "/"), FormatVerdict::NotRemovable,
     "L'unité c: (/) n'est pas un support amovible" + kNotFormatted},
    {"FixedDataDisk", OnDirectory('d', DriveKind::Fixed, "/data"), FormatVerdict::NotRemovable,
     "L'unité d: (/data) n'est pas un support amovible" + kNotFormatted},
    {"FixedDiskNamedAsAReader", OnReader('f', "/dev/sda", true), FormatVerdict::NotRemovable,
     "L'unité f: (/dev/sda) n'est pas un support amovible" + kNotFormatted},
    {"LoopDeviceTheUserDidNotName", OnDirectory('d', DriveKind::Fixed, "/mnt/image"), FormatVerdict::NotRemovable,
     "L'unité d: (/mnt/image) n'est pas un support amovible" + kNotFormatted},
    {"LoopDeviceFromTheSystemTable", OnReader('d', "/dev/loop100", false), FormatVerdict::NotRemovable,
     "L'unité d: (/dev/loop100) n'est pas un support amovible" + kNotFormatted},
    {"SolderedEmmc", OnReader('g', "/dev/mmcblk0", true), FormatVerdict::NotRemovable,
     "L'unité g: (/dev/mmcblk0) n'est pas un support amovible" + kNotFormatted},
    {"CompressedRamDevice", OnReader('g', "/dev/zram0", true), FormatVerdict::NotRemovable,
     "L'unité g: (/dev/zram0) n'est pas un support amovible" + kNotFormatted},
    {"HomeOnTheStick", OnReader('d', "/dev/sdc"), FormatVerdict::SystemDisk,
     "Le disque de l'unité d: (/dev/sdc) porte des fichiers du système (« /home » y est monté) : "
     "il ne peut pas être formaté."},
    {"BootOnAnotherPartition", OnReader('d', "/dev/sdd1"), FormatVerdict::SystemDisk,
     "Le disque de l'unité d: (/dev/sdd) porte des fichiers du système (« /boot » y est monté) : "
     "il ne peut pas être formaté."},
    {"BootOnAnotherPartitionFromAFolder", OnDirectory('e', DriveKind::Removable, "/media/u/X"),
     FormatVerdict::SystemDisk,
     "Le disque de l'unité e: (/dev/sdd) porte des fichiers du système (« /boot » y est monté) : "
     "il ne peut pas être formaté."},
    {"VarThroughDeviceMapper", OnReader('d', "/dev/sdg"), FormatVerdict::SystemDisk,
     "Le disque de l'unité d: (/dev/sdg) porte des fichiers du système (« /var » y est monté) : "
     "il ne peut pas être formaté."},
    {"SwapOnAnotherPartition", OnReader('d', "/dev/sde1"), FormatVerdict::InUse,
     "Le disque de l'unité d: (/dev/sde) est utilisé par le système (mémoire d'échange, volume chiffré, RAID ou "
     "LVM) : il ne peut pas être formaté."},
    {"OpenEncryptedVolume", OnReader('d', "/dev/sdf"), FormatVerdict::InUse,
     "Le disque de l'unité d: (/dev/sdf) est utilisé par le système (mémoire d'échange, volume chiffré, RAID ou "
     "LVM) : il ne peut pas être formaté."},
    {"EmptyCardReader", OnReader('d', "/dev/sdh"), FormatVerdict::NoMedium,
     "Il n'y a pas de disque dans l'unité d:. Insérez un disque, puis réessayez."},
    {"Unplugged", OnReader('d', "/dev/sdz"), FormatVerdict::NoReader,
     "Le lecteur de l'unité d: (/dev/sdz) n'est pas un disque branché : rien n'a été formaté."},
    {"NotABlockDevice", OnReader('a', "/dev/null", true), FormatVerdict::NoReader,
     "Le lecteur de l'unité a: (/dev/null) n'est pas un disque branché : rien n'a été formaté."},
};

class AssessFormatTest : public ::testing::TestWithParam<AssessCase> {};

TEST_P(AssessFormatTest, FormatsOnlyRemovableMediaAwayFromTheSystem) {
    const AssessCase& c = GetParam();
    // Drive numbers count from a: as 0, so 'd' gives 3. The row without a drive uses 25, hence the
    // z: in its message.
    const UINT number = c.drive ? static_cast<UINT>(c.drive->letter - 'a') : 25;
    const auto a = storage::AssessFormat(number, c.drive ? &*c.drive : nullptr, ParseMountInfo(kMachineMounts),
                                                 Machine().Probe());
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.reasonText, c.reason);
    // Checked for refusals as well: the title is filled in whatever the verdict.
    EXPECT_EQ(a.title, "Formater l'unité " + a.name);
    EXPECT_EQ(a.device, c.device);
    EXPECT_EQ(a.wholeDevice, c.wholeDevice);
    EXPECT_EQ(a.bytes, c.bytes);
    EXPECT_EQ(a.mountPoints, c.mountPoints);
    EXPECT_EQ(a.label, c.label);
}

INSTANTIATE_TEST_SUITE_P(Drives, AssessFormatTest, ::testing::ValuesIn(kAssessments),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- labels, commands, capacity

TEST(FormatRules, LabelsAsEachFileSystemTakesThem) {
    // FAT labels are upper case, lose their accents, forbidden signs, control characters and outer
    // blanks, and stop at 11 characters. "Un deux  trois" keeps its inner double blank and is cut
    // after "TR": 2 + 1 + 4 + 2 + 2 = 11. Letters a to m in the fourth row are 13, so L and M fall
    // off. In "\x01x" the escape ends before the x, which isn't a hex digit.
    const std::vector<std::pair<std::string, std::string>> fat = {
        {"Disque 1", "DISQUE 1"},
        {"été 2024", "ETE 2024"},
        {"a/b:c*d?e", "ABCDE"},
        {"a.b,c;d=e+f[g]h|i<j>k\"l\\m", "ABCDEFGHIJK"},
        {"  Nom long de plus de onze  ", "NOM LONG DE"},
        {"Un deux  trois", "UN DEUX  TR"},
        {"\t\x01x\x7f", "X"},
        {"ＡＢＣ", "ABC"},   // full-width letters
        {"", ""},
    };
    for (const auto& [typed, label] : fat) EXPECT_EQ(storage::FatLabel(typed), label) << typed;
    // The limit counts bytes of UTF-8, not letters. "Mes photos d'" takes 13, é two more and t the
    // sixteenth. In the next row é would need bytes 16 and 17, so it is dropped whole and 15
    // remain. Case and accents are kept.
    const std::vector<std::pair<std::string, std::string>> ext2 = {
        {"Mes photos", "Mes photos"},
        {"Mes photos d'été 2024", "Mes photos d'ét"},    // 16 bytes
        {"1234567890abcdeé", "1234567890abcde"},         // é would be cut in two
        {" a\tb\nc ", "abc"},
    };
    for (const auto& [typed, label] : ext2) EXPECT_EQ(storage::Ext2Label(typed), label) << typed;
}

TEST(FormatRules, MkfsCommandLines) {
    using storage::FileSystem;
    using storage::MkfsArguments;
    using Args = std::vector<std::string>;
    // With the whole device as target, mkfs.fat needs -I to agree to it. The owner given last is
    // unused, as FAT stores none.
    EXPECT_EQ(MkfsArguments(FileSystem::Fat, "/dev/fd0", "DISQUE", true, "0:0"),
              (Args{"mkfs.fat", "-I", "-n", "DISQUE", "/dev/fd0"}));
    // An empty label leaves out -n altogether instead of passing an empty argument.
    EXPECT_EQ(MkfsArguments(FileSystem::Fat, "/dev/sdb1", "", false, "0:0"), (Args{"mkfs.fat", "/dev/sdb1"}));
    // The owner matters for ext2 alone: without root_owner the new root directory would belong to
    // root and an ordinary user couldn't write to the disk. -m 0 keeps no blocks back for root.
    EXPECT_EQ(MkfsArguments(FileSystem::Ext2, "/dev/sdb1", "Photos", false, "1000:1000"),
              (Args{"mkfs.ext2", "-q", "-F", "-m", "0", "-E", "root_owner=1000:1000", "-L", "Photos", "/dev/sdb1"}));
    // Neither the whole-device flag nor the owner changes the exFAT command. The label keeps its
    // accent and its blank as a single argument.
    EXPECT_EQ(MkfsArguments(FileSystem::Exfat, "/dev/mmcblk0", "Vacances été", true, "0:0"),
              (Args{"mkfs.exfat", "-L", "Vacances été", "/dev/mmcblk0"}));
}

// exFAT for cards above 32 GB where it can be made, as cameras format them; FAT below.
TEST(FormatRules, DefaultFileSystemFollowsTheSizeOfTheMedium) {
    using storage::FileSystem;
    // The exfat field says whether exFAT can be made on this machine. The second and third rows
    // bracket the limit, and the last shows that a large card falls back to FAT when it can't.
    const struct {
        std::uint64_t bytes;
        bool exfat;
        FileSystem chosen;
    } cases[] = {
        {1474560, true, FileSystem::Fat},
        {31'914'983'424ull, true, FileSystem::Fat},   // a "32 GB" SDHC card
        {63'864'569'856ull, true, FileSystem::Exfat},  // a "64 GB" SDXC card
        {63'864'569'856ull, false, FileSystem::Fat},
    };
    for (const auto& c : cases)
        EXPECT_EQ(storage::DefaultFileSystem(c.bytes, c.exfat), c.chosen) << c.bytes << (c.exfat ? " with" : " without");
    // Cut to 15 characters (6 + 1 + 5 + 1 + 2), with case kept. The tab in the next label is
    // dropped, not turned into a blank.
    EXPECT_EQ(storage::ExfatLabel("Cartes photo de l'été"), "Cartes photo de");
    EXPECT_EQ(storage::ExfatLabel(" a\tb "), "ab");
}

TEST(FormatRules, CapacityInFrench) {
    // From 1024 up, the value is given to three significant digits in units of 1024, followed by
    // the exact count. 1474560 / 1048576 is 1.406, hence 1,41; 123456789 / 1048576 is 117.7, hence
    // 118 without decimals.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 octets"},
        {512, "512 octets"},
        {1024, "1,00 Ko (1 024 octets)"},
        {1474560, "1,41 Mo (1 474 560 octets)"},
        {123456789, "118 Mo (123 456 789 octets)"},
        {16008609792ull, "14,9 Go (16 008 609 792 octets)"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(storage::CapacityText(bytes), text) << bytes;
}

// ---------------------------------------------------------------- a real drive

// A loop device of the test's own as drive a:, named in MORCELOR_DRIVES, and no system
// bus unless the test starts one.
class LoopMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, leaving the three members empty. TearDown still
        // runs, and resetting an empty optional does nothing.
        if (!LoopDrive::Available() || !ScratchDisk::CanMount()) GTEST_SKIP() << "loop devices and mounts need root";
        ASSERT_TRUE(drive_.emplace().Ok());
        noBus_.emplace();
        // Comes after the loop device, whose path it needs. Having c: at the root means that a
        // path outside the medium belongs to c:, which the tests use to tell that a: has let go of
        // a place.
        table_.emplace("a=" + drive_->Device() + ";c=/");
    }
    void TearDown() override {
        // The reverse of SetUp: the drive table stops naming the device before the device goes
        // away.
        table_.reset();
        noBus_.reset();
        drive_.reset();
    }
    // Valid only after SetUp got as far as creating the loop device.
    LoopDrive& Loop() { return *drive_; }

    // Writes a small file on a: through the layer, as the split writes a piece.
    static bool WriteOnA(const std::string& name, const std::string& text) {
        const int fd = FileCreate("a:\\" + name);
        if (fd < 0) return false;
        // A short write counts as a failure. The file is closed on both outcomes, because an open
        // handle would keep the medium busy and stop it from being unmounted.
        const bool ok = FileWrite(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
        FileClose(fd);
        return ok;
    }

private:
    // Optionals, because they may be built only once SetUp knows that the machine allows it.
    std::optional<LoopDrive> drive_;
    std::optional<NoSystemBus> noBus_;
    std::optional<DriveMapSetting> table_;
};

TEST_F(LoopMedia, TheDriveFollowsItsMediumToWhereverItIsMounted) {
    // The returned number identifies the disk image, both to insert it and to read its files back
    // after it has been ejected.
    const int first = Loop().AddExt2("DISQUE1");
    const int second = Loop().AddExt2("DISQUE2");
    ASSERT_TRUE(Loop().Insert(first));
    const std::string one = Loop().MountAt("DISQUE1");
    ASSERT_FALSE(one.empty());
    const Drive* a = DriveTable::Find('a');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->reader, Loop().Device());
    EXPECT_EQ(a->kind, DriveKind::Removable);
    EXPECT_TRUE(a->namedDevice);

    EXPECT_EQ(ResolveDrivePath("a:\\rapport.bin.001"), one + "/rapport.bin.001");
    EXPECT_TRUE(DriveReady(*a));
    ASSERT_TRUE(WriteOnA("rapport.bin.001", "un"));
    EXPECT_EQ(DriveTable::DriveOfPath(one + "/rapport.bin.001"), 'a');
    std::uint64_t total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA("a:\\", nullptr, &total, nullptr));
    // The size must be that of the small medium. A total taken from the file system around the
    // mount directory would normally be far above 1474560 bytes, the largest value accepted here.
    EXPECT_GT(total, 1'000'000u);
    EXPECT_LT(total, 1'474'561u);

    // The next disk: the same device, mounted elsewhere by its label.
    ASSERT_TRUE(Loop().Eject());
    ASSERT_TRUE(Loop().Insert(second));
    const std::string two = Loop().MountAt("DISQUE2");
    // Without two different places, the checks below couldn't tell a path looked up again from one
    // remembered from the first disk.
    ASSERT_NE(one, two);
    EXPECT_EQ(ResolveDrivePath("a:\\rapport.bin.002"), two + "/rapport.bin.002");
    EXPECT_FALSE(FileExists("a:\\rapport.bin.001"));   // that one is on the first disk
    ASSERT_TRUE(WriteOnA("rapport.bin.002", "deux"));
    EXPECT_TRUE(FileExists("a:\\rapport.bin.002"));
    EXPECT_EQ(DriveTable::DriveOfPath(two + "/x"), 'a');
    // With the first disk gone, this is an ordinary directory under /, so it falls to c:.
    EXPECT_EQ(DriveTable::DriveOfPath(one + "/x"), 'c');   // the old place is no longer the drive's
    ASSERT_TRUE(Loop().Eject());

    // Read from the images themselves after the eject, which shows on which disk each piece really
    // landed.
    EXPECT_EQ(Loop().FilesOn(first), std::vector<std::string>{"rapport.bin.001"});
    EXPECT_EQ(Loop().ReadOn(first, "rapport.bin.001"), "un");
    EXPECT_EQ(Loop().FilesOn(second), std::vector<std::string>{"rapport.bin.002"});
    EXPECT_EQ(Loop().ReadOn(second, "rapport.bin.002"), "deux");
    // Nothing went into the bare directory of the first disk.
    EXPECT_TRUE(std::filesystem::is_empty(one));
}

// Every way a drive has no disk ready answers "not ready", and nothing is written anywhere.
enum class NoDisk { Empty, InButNotMountedWithoutBus, Unplugged };

struct NotReadyCase {
    const char* name;
    NoDisk state;
};
std::ostream& operator<<(std::ostream& out, const NotReadyCase& c) { return out << c.name; }

class NotReady : public LoopMedia, public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(NotReady, EveryFileOperationSaysNoDisk) {
    const NotReadyCase& c = GetParam();
    const int disk = Loop().AddExt2("DISQUE1");
    // Declared in the test body so that it ends before TearDown, which puts back the fixture's own
    // setting while that one still exists.
    std::optional<DriveMapSetting> unplugged;
    switch (c.state) {
    case NoDisk::Empty: break;
    // The medium is in but nobody mounts it, and the fixture's NoSystemBus leaves no UDisks2 to
    // ask.
    case NoDisk::InButNotMountedWithoutBus: ASSERT_TRUE(Loop().Insert(disk)); break;
    case NoDisk::Unplugged: unplugged.emplace("a=/dev/morcelor-test-debranche;c=/"); break;
    }
    const Drive* a = DriveTable::Find('a');
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(DriveReady(*a));
    EXPECT_EQ(ResolveDrivePath("a:\\rapport.bin.001"), std::nullopt);
    // Cleared before each call, so the code read afterwards can't be left over from an earlier
    // failure.
    SetLastError(0);
    EXPECT_LT(FileCreate("a:\\rapport.bin.001"), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    SetLastError(0);
    EXPECT_FALSE(GetDiskFreeSpaceExA("a:\\", nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    SetLastError(0);
    // False alone could just mean that the file is absent. The error code tells a missing disk
    // from a missing file.
    EXPECT_FALSE(FileExists("a:\\rapport.bin.001"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_FALSE(DirectoryExists("a:\\"));
    EXPECT_TRUE(Loop().MountPoints().empty());   // nothing mounted it behind our back
    // An unknown drive letter is another error.
    SetLastError(0);
    // The table has a: and c: only. A letter without a drive must not be reported as a drive
    // without a disk, or the user would be asked to insert one.
    EXPECT_LT(FileCreate("q:\\rapport.bin.001"), 0);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(States, NotReady,
                         ::testing::Values(NotReadyCase{"EmptyDrive", NoDisk::Empty},
                                           NotReadyCase{"InButNotMountedWithoutBus", NoDisk::InButNotMountedWithoutBus},
                                           NotReadyCase{"Unplugged", NoDisk::Unplugged}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- mounted through UDisks2

// The drive with a UDisks2 on a private bus that knows its device.
class UDisksMedia : public WithFakeUDisks<LoopMedia> {};

struct UDisksMountCase {
    const char* name;
    bool resolveDevice;                    // UDisks2 2.7.3 and later
    // The calls expected before Mount, in order. The older case begins with ResolveDevice too: the
    // layer tries it, fails, then lists the block devices and compares their Device property.
    std::vector<std::string> lookup;       // calls that find the block object; %s: the device
};
std::ostream& operator<<(std::ostream& out, const UDisksMountCase& c) { return out << c.name; }

class MountedThroughUDisks : public UDisksMedia, public ::testing::WithParamInterface<UDisksMountCase> {};

TEST_P(MountedThroughUDisks, AMediumThatIsInButNotMountedIsMountedAtFirstUse) {
    const UDisksMountCase& c = GetParam();
    // Has to precede the first access to a:, which is what starts the lookup.
    if (!c.resolveDevice) UDisks().DropResolveDevice();
    const int disk = Loop().AddExt2("DISQUE1");
    ASSERT_TRUE(Loop().Insert(disk));
    ASSERT_TRUE(Loop().MountPoints().empty());

    // Creating the file is what triggers the mount; the test mounts nothing itself.
    ASSERT_TRUE(WriteOnA("rapport.bin.001", "un"));
    const std::string dir = Loop().Base() + "/udisks/DISQUE1";
    EXPECT_EQ(Loop().MountPoints(), std::vector<std::string>{dir});
    std::vector<std::string> expected;
    // Taken by value, since the placeholder is replaced in place and the parameter must stay as it
    // is.
    for (std::string call : c.lookup) {
        if (const auto at = call.find("%s"); at != std::string::npos) call.replace(at, 2, Loop().Device());
        expected.push_back(call);
    }
    expected.push_back("Mount " + Loop().Device());
    // The whole list is compared, so a second lookup or a repeated Mount would fail as well.
    EXPECT_EQ(UDisks().Methods(), expected);
    // Mounted now: the next operations find it without UDisks2.
    EXPECT_TRUE(FileExists("a:\\rapport.bin.001"));
    EXPECT_EQ(ResolveDrivePath("a:\\"), dir);
    // The count hasn't moved, so the two operations above made no further call.
    EXPECT_EQ(UDisks().Methods().size(), expected.size());
    ASSERT_TRUE(Loop().Eject());
    EXPECT_EQ(Loop().ReadOn(disk, "rapport.bin.001"), "un");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, MountedThroughUDisks,
    ::testing::Values(UDisksMountCase{"ResolveDevice", true, {"ResolveDevice %s"}},
                      UDisksMountCase{"OlderUDisksMatchesTheDeviceProperty", false,
                                      {"ResolveDevice %s", "GetBlockDevices", "Get Device %s"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UDisksMedia, ARefusedMountLeavesTheDriveNotReady) {
    const int disk = Loop().AddExt2("DISQUE1");
    ASSERT_TRUE(Loop().Insert(disk));
    // The failure applies to one Mount call. The later write succeeds without the test having to
    // lift it.
    UDisks().Fail("Mount", "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", "Not authorized");
    SetLastError(0);
    EXPECT_LT(FileCreate("a:\\rapport.bin.001"), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_TRUE(Loop().MountPoints().empty());
    // Asked again (the user put the disk in again): this time it works.
    ASSERT_TRUE(WriteOnA("rapport.bin.001", "un"));
    EXPECT_EQ(Loop().MountPoints().size(), 1u);
}

// ---------------------------------------------------------------- letting the medium go

TEST_F(UDisksMedia, FlushDriveUnmountsTheMediumThroughUDisksOnceNothingHoldsIt) {
    const int disk = Loop().AddExt2("DISQUE1");
    ASSERT_TRUE(Loop().Insert(disk));
    // Mounted by the test and not by the layer. With UDisks2 present, FlushDrive may unmount it
    // all the same.
    const std::string dir = Loop().MountAt("DISQUE1");
    ASSERT_TRUE(WriteOnA("rapport.bin.001", "un"));
    // Busy: refused without a word, the medium stays as it is.
    const int held = FileOpen("a:\\rapport.bin.001", fmOpenRead);
    ASSERT_GE(held, 0);
    EXPECT_FALSE(FlushDrive("a:\\"));
    EXPECT_EQ(Loop().MountPoints(), std::vector<std::string>{dir});
    FileClose(held);
    EXPECT_TRUE(FlushDrive("a:\\"));
    EXPECT_TRUE(Loop().MountPoints().empty());
    const auto methods = UDisks().Methods();
    // Two requests: the one refused while the file was open and the one that succeeded after
    // FileClose.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "Unmount " + Loop().Device()), 2);
    ASSERT_TRUE(Loop().Eject());
    EXPECT_EQ(Loop().ReadOn(disk, "rapport.bin.001"), "un");
}

// Without UDisks2, only what the layer mounted itself is unmounted; folders and fixed
// disks never are.
TEST_F(LoopMedia, WithoutUDisksOnlyTheLayersOwnMountIsUndone) {
    const int disk = Loop().AddExt2("DISQUE1");
    ASSERT_TRUE(Loop().Insert(disk));
    const std::string dir = Loop().MountAt("DISQUE1");
    // The test made this mount and there is no UDisks2 to ask, so the layer has no claim to it and
    // leaves it in place.
    EXPECT_FALSE(FlushDrive("a:\\"));
    EXPECT_EQ(Loop().MountPoints(), std::vector<std::string>{dir});

    Drive fixed;
    fixed.letter = 'd';
    fixed.kind = DriveKind::Fixed;
    // The same device as a:, so that the kind Fixed is the only ground for the refusal.
    fixed.reader = Loop().Device();
    // Records the mount as the layer's own. It comes before the refusals below, to show that a
    // fixed disk or a folder is turned down even when the mount at that place is the layer's.
    NoteOwnMount(dir, Loop().Device(), "ext2");
    EXPECT_EQ(ReleaseMedium(fixed), MediumRelease::NotRemovable);
    Drive folder;
    folder.letter = 'e';
    folder.kind = DriveKind::Removable;
    // Points at the very directory where the medium is mounted, but names no reader, so it is
    // treated as a folder.
    folder.directory = dir;
    folder.mountPoint = true;
    EXPECT_EQ(ReleaseMedium(folder), MediumRelease::NotRemovable);
    EXPECT_FALSE(FlushDrive("c:\\"));
    EXPECT_EQ(Loop().MountPoints(), std::vector<std::string>{dir});

    // Its own mount is made again in the same place for a read-back from the medium.
    std::ofstream(dir + "/rapport.bin.001") << "un";
    // Mount numbers that are never reused (the plain ones are).
    const auto mountId = [&dir] {
        constexpr unsigned uniqueMountId = 0x4000;
        struct statx st {};
        ::statx(AT_FDCWD, dir.c_str(), 0, uniqueMountId, &st);
        // Looked up by path at each call, so it gives the number of whatever is mounted on the
        // directory at that moment.
        return st.stx_mnt_id;
    };
    const auto before = mountId();
    EXPECT_TRUE(RemountMedium(*DriveTable::Find('a')));
    EXPECT_EQ(Loop().MountPoints(), std::vector<std::string>{dir});
    // The path is the same as before, so only a new mount number proves that the medium was really
    // unmounted and mounted again, and that the read below doesn't come from pages cached before.
    EXPECT_NE(mountId(), before);
    std::string back;
    std::getline(std::ifstream(dir + "/rapport.bin.001"), back);
    EXPECT_EQ(back, "un");

    // Succeeds where the first FlushDrive was refused: the mount made by RemountMedium still
    // counts as the layer's own.
    EXPECT_TRUE(FlushDrive("a:\\"));
    EXPECT_TRUE(Loop().MountPoints().empty());
    // With nothing left to release, a removable drive answers NotMounted, which callers can tell
    // from the NotRemovable of the two drives above.
    EXPECT_EQ(ReleaseMedium(*DriveTable::Find('a')), MediumRelease::NotMounted);
}

}  // namespace
