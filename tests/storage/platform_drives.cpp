// The drive table: mountinfo parsing, drives from mounts over a fake sysfs, the
// MORCELOR_DRIVES syntax, drive paths, and readiness with a real tmpfs put in and out.
#include "FakeSystem.h"
#include "ScratchDisk.h"
#include "TestSupport.h"

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace storage;

// A case names only the fields of a Drive it is about (designated initializers); the
// others keep their defaults, which GCC would otherwise warn of.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

std::string ReadFixture(const std::string& name) {
    std::ifstream in(FixturePath(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

FakeSystem Desktop() {
    FakeSystem s;
    for (const char* part : {"nvme0n1p1", "nvme0n1p2", "sda2", "sdb1", "sdd1", "mmcblk0p1"})
        s.files[std::string("/sys/class/block/") + part + "/partition"] = "1\n";
    for (const char* disk : {"nvme0n1", "sda", "sdd", "mmcblk0", "dm-0"})
        s.files[std::string("/sys/block/") + disk + "/removable"] = "0\n";
    for (const char* disk : {"sdb", "sdc", "sr0", "fd0"})
        s.files[std::string("/sys/block/") + disk + "/removable"] = "1\n";
    s.links["/dev/disk/by-uuid/7c1e-4d2a-home"] = "/dev/sda2";
    s.links["/dev/mapper/donnees"] = "/dev/dm-0";
    s.links["/sys/block/sda"] = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    s.links["/sys/block/sdb"] =
        "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    // A USB disk that says its medium is fixed.
    s.links["/sys/block/sdd"] =
        "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdd";
    s.labels = {{"/dev/nvme0n1p2", "RACINE"}, {"/dev/dm-0", "DONNEES"},       {"/dev/sdb1", "CLE"},
                {"/dev/sdd1", "SAUVEGARDE"},  {"/dev/mmcblk0p1", "MES PHOTOS"}, {"/dev/sr0", "CDROM_2024"}};
    return s;
}

struct Expected {
    char letter;
    DriveKind kind;
    std::string directory;   // "": nothing mounted
    std::string device;
    std::string reader;      // "": bound to its directory
    std::string label;
    std::string text;
};

void ExpectTable(const std::vector<Drive>& drives, const std::vector<Expected>& expected) {
    ASSERT_EQ(drives.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string("drive ") + expected[i].letter);
        EXPECT_EQ(drives[i].letter, expected[i].letter);
        EXPECT_EQ(drives[i].kind, expected[i].kind);
        EXPECT_EQ(drives[i].directory, expected[i].directory);
        EXPECT_EQ(drives[i].device, expected[i].device);
        EXPECT_EQ(drives[i].reader, expected[i].reader);
        EXPECT_EQ(drives[i].label, expected[i].label);
        EXPECT_EQ(DriveDisplayText(drives[i]), expected[i].text);
        EXPECT_EQ(drives[i].mountPoint, !expected[i].directory.empty());
        EXPECT_FALSE(drives[i].namedDevice);
    }
}

}  // namespace

// ---------------------------------------------------------------- mountinfo

TEST(MountInfo, ParsesFieldsOptionalFieldsAndEscapes) {
    const auto mounts = ParseMountInfo(
        "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n"
        "52 27 8:17 / /media/u/a\\011b\\134c\\012d rw - vfat /dev/sdb1 rw\n"
        "not a mount line\n"
        "53 27 8:18 / /short rw - vfat\n"
        "\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].id, 36);
    EXPECT_EQ(mounts[0].parent, 35);
    EXPECT_EQ(mounts[0].devNumbers, "98:0");
    EXPECT_EQ(mounts[0].root, "/mnt1");
    EXPECT_EQ(mounts[0].mountPoint, "/mnt/parent dir");
    EXPECT_EQ(mounts[0].options, "rw,noatime");
    EXPECT_EQ(mounts[0].fsType, "ext3");
    EXPECT_EQ(mounts[0].source, "/dev/root");
    EXPECT_EQ(mounts[0].superOptions, "rw,errors=continue");
    EXPECT_EQ(mounts[1].mountPoint, "/media/u/a\tb\\c\nd");
    EXPECT_EQ(mounts[1].options, "rw");
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");
}

// Lines as the kernel writes them, one per kind of mount the drive table meets.
TEST(MountInfo, ParsesRealLines) {
    struct Case { const char* what; std::string line; const char* root; const char* point; const char* type; const char* source; };
    const std::string longDir = "/media/u/" + std::string(3000, 'x');
    const Case cases[] = {
        {"tmpfs", "28 22 0:25 / /dev/shm rw,nosuid,nodev shared:4 - tmpfs tmpfs rw,inode64", "/", "/dev/shm", "tmpfs", "tmpfs"},
        {"btrfs subvolume", "29 1 0:28 /@home /home rw,relatime shared:2 - btrfs /dev/nvme0n1p3 rw,ssd,subvolid=257,subvol=/@home",
         "/@home", "/home", "btrfs", "/dev/nvme0n1p3"},
        {"bind mount", "412 29 0:28 /@home/u/photos /srv/photos rw,relatime shared:2 - btrfs /dev/nvme0n1p3 rw,subvol=/@home",
         "/@home/u/photos", "/srv/photos", "btrfs", "/dev/nvme0n1p3"},
        {"label with a blank", "530 30 8:17 / /media/u/MA\\040CLE rw,nosuid,nodev,relatime shared:280 - vfat /dev/sdb1 rw,fmask=0022,codepage=437",
         "/", "/media/u/MA CLE", "vfat", "/dev/sdb1"},
        {"no optional field", "600 30 7:3 / /mnt/disquette rw,relatime - ext2 /dev/loop3 rw", "/", "/mnt/disquette", "ext2", "/dev/loop3"},
        {"network share", "700 30 0:55 / /mnt/partage rw,relatime shared:300 - cifs //serveur/partage rw,vers=3.1.1",
         "/", "/mnt/partage", "cifs", "//serveur/partage"},
        {"very long line", "800 30 8:33 / " + longDir + " rw shared:9 - vfat /dev/sdc1 rw", "/", longDir.c_str(), "vfat", "/dev/sdc1"},
    };
    for (const Case& c : cases) {
        const auto mounts = ParseMountInfo(c.line + "\n");
        ASSERT_EQ(mounts.size(), 1u) << c.what;
        EXPECT_EQ(mounts[0].root, c.root) << c.what;
        EXPECT_EQ(mounts[0].mountPoint, c.point) << c.what;
        EXPECT_EQ(mounts[0].fsType, c.type) << c.what;
        EXPECT_EQ(mounts[0].source, c.source) << c.what;
    }
}

TEST(MountInfo, ParsesTheFixtures) {
    EXPECT_EQ(ParseMountInfo(ReadFixture("mountinfo-desktop.txt")).size(), 42u);
    EXPECT_EQ(ParseMountInfo(ReadFixture("mountinfo-container.txt")).size(), 16u);
}

// ---------------------------------------------------------------- drives from mounts

TEST(DrivesFromMounts, Desktop) {
    const FakeSystem system = Desktop();
    const auto drives = DrivesFromMounts(ParseMountInfo(ReadFixture("mountinfo-desktop.txt")), system.Probe());
    using K = DriveKind;
    ExpectTable(drives, {
        {'a', K::Removable, "/mnt/floppy", "/dev/fd0", "/dev/fd0", "", "a:"},
        {'c', K::Fixed, "/", "/dev/nvme0n1p2", "", "RACINE", "c: [racine]"},
        // Removable media by reader, whatever their label: SD card, USB stick, USB floppy,
        // USB disk saying "fixed". Each follows its whole disk.
        {'d', K::Removable, "/run/media/u/MES PHOTOS", "/dev/mmcblk0p1", "/dev/mmcblk0", "MES PHOTOS", "d:"},
        {'e', K::Removable, "/media/u/CLE", "/dev/sdb1", "/dev/sdb", "CLE", "e:"},
        {'f', K::Removable, "/media/u/disk", "/dev/sdc", "/dev/sdc", "", "f:"},
        {'g', K::Removable, "/media/u/SAUVEGARDE", "/dev/sdd1", "/dev/sdd", "SAUVEGARDE", "g:"},
        // Fixed volumes; /mnt/home-copie binds /home again and is left out.
        {'h', K::Fixed, "/data", "/dev/dm-0", "", "DONNEES", "h: [donnees]"},
        {'i', K::Fixed, "/home", "/dev/sda2", "", "", "i:"},
        {'j', K::Fixed, "/srv/projets", "/dev/sda2", "", "", "j:"},
        {'k', K::Network, "/home/u/distant", "", "", "", "k: u@serveur:/home/u"},
        {'l', K::Network, "/mnt/nfs", "", "", "", "l: serveur:/export/partage"},
        {'m', K::Network, "/mnt/partage", "", "", "", "m: //serveur/public"},
        {'n', K::CDRom, "/media/u/CDROM_2024", "/dev/sr0", "", "CDROM_2024", "n: [cdrom_2024]"},
        {'o', K::Ram, "/media/u/ram", "", "", "", "o:"},
    });
    EXPECT_EQ(drives[11].remote, "//SERVEUR/Public");
}

TEST(DrivesFromMounts, ContainerWithOverlayRoot) {
    FakeSystem system;
    system.files["/sys/class/block/vda1/partition"] = "1\n";
    system.files["/sys/block/vda/removable"] = "0\n";
    system.files["/sys/class/block/sdb1/partition"] = "1\n";
    system.files["/sys/block/sdb/removable"] = "1\n";
    system.labels["/dev/vda1"] = "cloudimg-rootfs";
    const auto drives = DrivesFromMounts(ParseMountInfo(ReadFixture("mountinfo-container.txt")), system.Probe());
    using K = DriveKind;
    // /etc/hosts and friends, /dev/shm, /proc/kcore are the system's; on /mnt/ram the USB
    // stick mounted last hides the tmpfs below it.
    ExpectTable(drives, {
        {'c', K::Fixed, "/", "", "", "", "c:"},
        {'d', K::Removable, "/mnt/ram", "/dev/sdb1", "/dev/sdb", "", "d:"},
        {'e', K::Fixed, "/work", "/dev/vda1", "", "cloudimg-rootfs", "e: [cloudimg-rootfs]"},
    });
}

TEST(DrivesFromMounts, LettersStopAtZ) {
    std::string text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
    for (int i = 0; i < 30; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        text += std::to_string(100 + i) + " 1 0:" + std::to_string(100 + i) + " / /mnt/r" + n +
                " rw - tmpfs tmpfs rw\n";
    }
    const auto drives = DrivesFromMounts(ParseMountInfo(text), FakeSystem().Probe());
    ASSERT_EQ(drives.size(), 24u);   // c: and d: to z:
    EXPECT_EQ(drives.back().letter, 'z');
    EXPECT_EQ(drives.back().directory, "/mnt/r22");
}

TEST(DrivesFromMounts, SecondFloppyOnB) {
    const auto drives = DrivesFromMounts(ParseMountInfo("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                        "2 1 2:1 / /mnt/b rw - vfat /dev/fd1 rw\n"
                                                        "3 1 2:0 / /mnt/a rw - msdos /dev/fd0 rw\n"),
                                         FakeSystem().Probe());
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].letter, 'a');
    EXPECT_EQ(drives[0].directory, "/mnt/a");
    EXPECT_EQ(drives[1].letter, 'b');
    EXPECT_EQ(drives[1].directory, "/mnt/b");
    EXPECT_EQ(drives[1].kind, DriveKind::Removable);
}

// A laptop with drives and readers, most of them empty.
FakeSystem Laptop() {
    FakeSystem s;
    s.Disk("nvme0n1", "259:0", "1000000");
    s.Partition("nvme0n1", "nvme0n1p1", "259:1", "1000", 1);
    s.Partition("nvme0n1", "nvme0n1p2", "259:2", "900000", 2);
    for (const char* fd : {"fd0", "fd1", "fd2"}) s.Disk(fd, std::string("2:") + fd[2], "2880", "1");
    s.Disk("sdb", "8:16", "7000000", "1");   // USB stick reader, nothing mounted
    s.Disk("sdc", "8:32", "0", "1");         // card reader, no card
    s.Disk("sdd", "8:48", "9000000");        // USB disk saying "fixed", two volumes mounted
    s.Partition("sdd", "sdd1", "8:49", "4000000", 1);
    s.Partition("sdd", "sdd2", "8:50", "4000000", 2);
    s.links["/sys/block/sdd"] = "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/block/sdd";
    s.Disk("sde", "8:64", "8000000", "1");   // the stick the system booted from
    s.Partition("sde", "sde1", "8:65", "8000000", 1);
    s.Disk("sdf", "8:80", "8000000", "1");   // an encrypted stick, unlocked
    s.Partition("sdf", "sdf1", "8:81", "8000000", 1);
    s.files["/sys/class/block/sdf1/holders/dm-1/dev"] = "253:1\n";
    s.Disk("mmcblk0", "179:0", "60000000");  // soldered eMMC, and its boot area
    s.files["/sys/block/mmcblk0/device/type"] = "MMC\n";
    s.Disk("mmcblk0boot0", "179:8", "8192");
    s.Disk("mmcblk1", "179:16", "30000000"); // SD card, not mounted
    s.files["/sys/block/mmcblk1/device/type"] = "SD\n";
    s.Disk("loop0", "7:0", "0");
    s.Disk("sr0", "11:0", "0", "1");
    s.Disk("zram0", "252:0", "8000000");
    return s;
}

TEST(DrivesFromMounts, EmptyReadersGetTheirLettersBeforeAnyMediumIsIn) {
    const auto drives = DrivesFromMounts(ParseMountInfo("1 0 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                                                        "2 1 8:65 / /boot rw - ext4 /dev/sde1 rw\n"
                                                        "3 2 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
                                                        "4 1 8:49 / /media/u/A rw - vfat /dev/sdd1 rw\n"
                                                        "5 1 8:50 / /media/u/B rw - vfat /dev/sdd2 rw\n"),
                                         Laptop().Probe());
    using K = DriveKind;
    // Not here: the eMMC and its boot area, the disk holding /boot, the stick under device
    // mapper, the loop device, the CD-ROM drive and the RAM disk.
    ExpectTable(drives, {
        {'a', K::Removable, "", "/dev/fd0", "/dev/fd0", "", "a:"},
        {'b', K::Removable, "", "/dev/fd1", "/dev/fd1", "", "b:"},
        {'c', K::Fixed, "/", "/dev/nvme0n1p2", "", "", "c:"},
        {'d', K::Removable, "", "/dev/fd2", "/dev/fd2", "", "d:"},
        {'e', K::Removable, "", "/dev/mmcblk1", "/dev/mmcblk1", "", "e:"},
        {'f', K::Removable, "", "/dev/sdb", "/dev/sdb", "", "f:"},
        {'g', K::Removable, "", "/dev/sdc", "/dev/sdc", "", "g:"},
        // Two volumes of one disk mounted: each drive follows its own partition.
        {'h', K::Removable, "/media/u/A", "/dev/sdd1", "/dev/sdd1", "", "h:"},
        {'i', K::Removable, "/media/u/B", "/dev/sdd2", "/dev/sdd2", "", "i:"},
    });
}

// ---------------------------------------------------------------- sticks that come and go

namespace {

const std::string kPort2 = "/dev/disk/by-path/pci-0000:00:14.0-usb-0:2:1.0-scsi-0:0:0:0";
const std::string kPort3 = "/dev/disk/by-path/pci-0000:00:14.0-usb-0:3:1.0-scsi-0:0:0:0";
const std::string kPort4 = "/dev/disk/by-path/pci-0000:00:14.0-usb-0:4:1.0-scsi-0:0:0:0";
const char* const kRootOnly = "1 0 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n";

// A desktop with a floppy drive and USB ports; `sticks` maps a port to the kernel's name
// of the stick in it ("sdb", "sdc", ...).
FakeSystem WithSticks(const std::map<std::string, std::string>& sticks) {
    FakeSystem s;
    s.Disk("nvme0n1", "259:0", "1000000");
    s.Partition("nvme0n1", "nvme0n1p2", "259:2", "900000", 2);
    s.Disk("fd0", "2:0", "2880", "1");
    for (const auto& [port, name] : sticks) {
        const std::string numbers = "8:" + std::to_string(16 * (name[2] - 'a'));
        s.Disk(name, numbers, "7000000", "1");
        s.Partition(name, name + "1", "8:" + std::to_string(16 * (name[2] - 'a') + 1), "7000000", 1);
        s.links[port] = "/dev/" + name;
        s.links[port + "-part1"] = "/dev/" + name + "1";
    }
    return s;
}

std::vector<Drive> Found(const FakeSystem& s, const std::string& mounts = kRootOnly) {
    return DrivesFromMounts(ParseMountInfo(mounts), s.Probe());
}

}  // namespace

TEST(DrivesFromMounts, AStickFollowsItsPortNotTheKernelsName) {
    const FakeSystem before = WithSticks({{kPort2, "sdb"}});
    const auto table = Found(before);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].reader, "/dev/fd0");   // a floppy drive stays its device
    EXPECT_EQ(table[2].letter, 'd');
    EXPECT_EQ(table[2].reader, kPort2);
    EXPECT_EQ(table[2].device, "/dev/sdb");

    // Pulled, and plugged again in the same port while /dev/sdb is still held: sdc.
    const FakeSystem after = WithSticks({{kPort2, "sdc"}});
    const auto mounts = ParseMountInfo(std::string(kRootOnly) + "2 1 8:33 / /media/u/CLE rw - vfat /dev/sdc1 rw\n");
    EXPECT_TRUE(ReaderPresent(table[2].reader, after.Probe()));
    const MediumPlace place = FindMedium(table[2].reader, mounts, after.Probe());
    EXPECT_EQ(place.state, MediumState::Mounted);
    EXPECT_EQ(place.directory, "/media/u/CLE");
    // Nothing new for the table: the drive is the same.
    const DriveChanges changes = MergeDrives(table, Found(after), after.Probe());
    EXPECT_FALSE(changes.changed);
    EXPECT_TRUE(changes.waiting.empty());
}

struct PlugCase {
    const char* name;
    std::map<std::string, std::string> before, after;
    // The removable drives after the merge, by letter: their readers.
    std::map<char, std::string> readers;
    std::vector<std::string> waiting;
};

std::ostream& operator<<(std::ostream& out, const PlugCase& c) { return out << c.name; }

class SticksComeAndGo : public ::testing::TestWithParam<PlugCase> {};

TEST_P(SticksComeAndGo, DrivesKeepTheirLettersAndNewSticksJoin) {
    const PlugCase& c = GetParam();
    const FakeSystem before = WithSticks(c.before), after = WithSticks(c.after);
    const auto table = Found(before);
    const DriveChanges changes = MergeDrives(table, Found(after), after.Probe());
    std::map<char, std::string> readers;
    for (const Drive& d : changes.drives)
        if (d.kind == DriveKind::Removable) readers[d.letter] = d.reader;
    EXPECT_EQ(readers, c.readers);
    EXPECT_EQ(changes.waiting, c.waiting);
    std::map<char, std::string> readersBefore;
    for (const Drive& d : table)
        if (d.kind == DriveKind::Removable) readersBefore[d.letter] = d.reader;
    // Changed exactly when a reader moved or a drive came.
    EXPECT_EQ(changes.changed, readers != readersBefore);
    // Every drive of the table keeps its letter and its place in it.
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(changes.drives[i].letter, table[i].letter);
}

const PlugCase kPlugs[] = {
    // Plugged after the start: a drive of its own, after the others.
    {"PluggedAfterStart", {}, {{kPort2, "sdb"}}, {{'a', "/dev/fd0"}, {'d', kPort2}}, {}},
    // At the prompt, in another port in place of the one pulled: the drive takes it.
    {"OtherPortInItsPlace", {{kPort2, "sdb"}}, {{kPort3, "sdc"}}, {{'a', "/dev/fd0"}, {'d', kPort3}}, {}},
    // A second stick while the first stays in: a drive of its own.
    {"SecondStickBesideTheFirst", {{kPort2, "sdb"}}, {{kPort2, "sdb"}, {kPort3, "sdc"}},
     {{'a', "/dev/fd0"}, {'d', kPort2}, {'e', kPort3}}, {}},
    // Two at once while the drive's own is out: which one it is, the user must show.
    {"TwoAtOnceInPlaceOfOne", {{kPort2, "sdb"}}, {{kPort3, "sdc"}, {kPort4, "sdd"}},
     {{'a', "/dev/fd0"}, {'d', kPort2}}, {"/dev/sdc", "/dev/sdd"}},
    // One in place of two that went: which drive it belongs to, the user must show.
    {"OneInPlaceOfTwo", {{kPort2, "sdb"}, {kPort3, "sdc"}}, {{kPort4, "sdd"}},
     {{'a', "/dev/fd0"}, {'d', kPort2}, {'e', kPort3}}, {"/dev/sdd"}},
    // Two at once after the start, none gone: both join.
    {"TwoPluggedAfterStart", {}, {{kPort3, "sdc"}, {kPort4, "sdd"}},
     {{'a', "/dev/fd0"}, {'d', kPort3}, {'e', kPort4}}, {}},
};

INSTANTIATE_TEST_SUITE_P(DriveTable, SticksComeAndGo, ::testing::ValuesIn(kPlugs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DrivesFromDriveMap, DevicesAreReadersOfTheirKind) {
    FakeSystem s = Laptop();
    s.Disk("sda", "8:0", "500000000");
    s.Disk("loop5", "7:5", "2880");
    s.links["/dev/disk/by-id/usb-CLE"] = "/dev/sdb";
    s.Partition("sdb", "sdb1", "8:17", "7000000", 1);
    s.labels["/dev/sdb1"] = "CLE";
    const auto mounts = ParseMountInfo("1 0 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                                       "2 1 8:17 / /media/u/CLE rw - vfat /dev/sdb1 rw\n");
    // The table is built on the GUI thread at start-up: no device may be opened (a floppy
    // drive would seek, a dead one hang).
    int opens = 0;
    auto probe = s.Probe();
    probe.openError = [&opens](const std::string&) {
        ++opens;
        return 0;
    };
    const auto drives = DrivesFromDriveMap(
        "a=/dev/fd0; b=/dev/loop5; d=/dev/disk/by-id/usb-CLE; e=/dev/loop7; f=/dev/sda; g=/dev/sr0; "
        "h=/dev/mmcblk1; s=/dev/shm; x=/nulle/part",
        mounts, probe);
    EXPECT_EQ(opens, 0);
    struct Row {
        char letter;
        DriveKind kind;
        std::string reader, device, directory, label;
    };
    using K = DriveKind;
    const std::vector<Row> expected = {
        {'a', K::Removable, "/dev/fd0", "/dev/fd0", "", ""},
        {'b', K::Removable, "/dev/loop5", "/dev/loop5", "", ""},   // a: and b: are floppy drives
        // The name as given stays: by-id links follow a reader from one port to the next.
        {'d', K::Removable, "/dev/disk/by-id/usb-CLE", "/dev/sdb", "/media/u/CLE", "CLE"},
        {'e', K::Removable, "/dev/loop7", "/dev/loop7", "", ""},   // loop devices stand in for drives
        {'f', K::Fixed, "/dev/sda", "/dev/sda", "", ""},
        {'g', K::CDRom, "/dev/sr0", "/dev/sr0", "", ""},
        {'h', K::Removable, "/dev/mmcblk1", "/dev/mmcblk1", "", ""},
        {'s', K::Fixed, "", "", "/dev/shm", ""},                    // a directory below /dev
        {'x', K::Fixed, "", "", "/nulle/part", ""},
    };
    ASSERT_EQ(drives.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string("drive ") + expected[i].letter);
        EXPECT_EQ(drives[i].letter, expected[i].letter);
        EXPECT_EQ(drives[i].kind, expected[i].kind);
        EXPECT_EQ(drives[i].reader, expected[i].reader);
        EXPECT_EQ(drives[i].namedDevice, !expected[i].reader.empty());
        if (!expected[i].reader.empty()) {
            EXPECT_EQ(drives[i].device, expected[i].device);
        }
        EXPECT_EQ(drives[i].directory, expected[i].directory);
        EXPECT_EQ(drives[i].mountPoint, !expected[i].label.empty());
        EXPECT_EQ(drives[i].label, expected[i].label);
    }
}

// ---------------------------------------------------------------- display text

TEST(DriveDisplayText, LowerCaseLettersLabelsAndNames) {
    const auto text = [](char letter, DriveKind kind, std::string label, std::string remote) {
        return DriveDisplayText(Drive{.letter = letter, .kind = kind, .label = std::move(label), .remote = std::move(remote)});
    };
    EXPECT_EQ(text('a', DriveKind::Removable, "DISQUETTE", ""), "a:");
    EXPECT_EQ(text('c', DriveKind::Fixed, "Système", ""), "c: [système]");
    EXPECT_EQ(text('d', DriveKind::Fixed, "", ""), "d:");
    EXPECT_EQ(text('e', DriveKind::CDRom, "CLÉ ÉTÉ", ""), "e: [clé été]");
    EXPECT_EQ(text('f', DriveKind::Ram, "RAM", ""), "f: [ram]");
    EXPECT_EQ(text('n', DriveKind::Network, "", "\\\\SERVEUR\\Partage"), "n: \\\\serveur\\partage");
}

// The label the list shows: the one known, the volume's own, else the directory's name;
// only for fixed, CD-ROM and RAM drives.
TEST(ReadVolumeLabel, KnownLabelElseTheDirectorysName) {
    struct Case { Drive drive; std::string shown; };
    using K = DriveKind;
    const Case cases[] = {
        {{.letter = 'd', .kind = K::Fixed, .directory = "/media/u/DATA", .label = "Données", .mountPoint = true}, "Données"},
        {{.letter = 'd', .kind = K::Fixed, .directory = "/nulle/part/Mes Documents"}, "Mes Documents"},
        {{.letter = 'd', .kind = K::CDRom, .directory = "/nulle/part/cdrom/"}, "cdrom"},
        {{.letter = 'd', .kind = K::Ram, .directory = "/nulle/part/ram"}, "ram"},
        {{.letter = 'd', .kind = K::Fixed, .directory = "/"}, ""},
        {{.letter = 'd', .kind = K::Removable, .directory = "/media/u/CLE", .label = "CLE", .mountPoint = true}, ""},
        {{.letter = 'd', .kind = K::Network, .directory = "/mnt/partage", .mountPoint = true}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadVolumeLabel(c.drive), c.shown) << c.drive.directory;
}

// A mounted volume's label is read from the volume itself, without udev; a RAM disk,
// which has none, is named by its directory.
TEST(ReadVolumeLabel, ReadsTheMountedVolume) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting needs root";
    ScratchDisk ram;
    ASSERT_TRUE(ram.Mount());
    Drive d{.letter = 'e', .kind = DriveKind::Ram, .directory = ram.Dir(), .mountPoint = true};
    EXPECT_EQ(ReadVolumeLabel(d), "disk");

    const std::string image = ram.Base() + "/volume.img";
    const std::string dir = ram.Base() + "/volume";
    std::filesystem::create_directory(dir);
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 1 << 20);
    if (std::system(("mkfs.ext2 -q -L 'Archives Été' " + image + " && mount -o loop " + image + " " + dir).c_str()) != 0)
        GTEST_SKIP() << "no loop device";
    d.letter = 'd';
    d.kind = DriveKind::Fixed;
    d.directory = dir;
    EXPECT_EQ(ReadVolumeLabel(d), "Archives Été");
    d.label = ReadVolumeLabel(d);
    EXPECT_EQ(DriveDisplayText(d), "d: [archives été]");
    EXPECT_EQ(std::system(("umount " + dir).c_str()), 0);
}

// CD-ROMs and FAT volumes do not say their label once mounted: it is read from the
// device (here an image file), the directory's name being the last resort.
TEST(ReadVolumeLabel, ReadsTheLabelRecordedOnTheDevice) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting needs root";
    // The drive's directory holds a RAM disk, which has no label of its own to report.
    ScratchDisk scratch;
    ASSERT_TRUE(scratch.Mount());
    const std::string iso = scratch.Base() + "/cd.iso";
    {
        std::string bytes(32768 + 2048, '\0');
        bytes[32768] = 1;
        bytes.replace(32768 + 1, 5, "CD001");
        std::string id = "VACANCES_2026";
        id.resize(32, ' ');
        bytes.replace(32768 + 40, 32, id);
        std::ofstream(iso, std::ios::binary) << bytes;
    }
    const std::string fat = scratch.Base() + "/fat.img";
    const std::string unlabelled = scratch.Base() + "/vide.img";
    if (std::system(("truncate -s 1440K " + fat + " " + unlabelled + " && mkfs.fat -n 'PHOTOS ETE' " + fat +
                     " >/dev/null && mkfs.fat " + unlabelled + " >/dev/null").c_str()) != 0)
        GTEST_SKIP() << "mkfs.fat missing (dosfstools)";
    struct Case { DriveKind kind; std::string device; std::string shown; };
    const Case cases[] = {
        {DriveKind::CDRom, iso, "VACANCES_2026"},
        {DriveKind::Fixed, fat, "PHOTOS ETE"},
        {DriveKind::Fixed, unlabelled, "disk"},
        {DriveKind::Fixed, scratch.Base() + "/absent", "disk"},
    };
    for (const Case& c : cases) {
        const Drive d{.letter = 'e', .kind = c.kind, .directory = scratch.Dir(), .device = c.device, .mountPoint = true};
        EXPECT_EQ(ReadVolumeLabel(d), c.shown) << c.device;
    }
}

// The tooltip: the device and where it is mounted.
TEST(DrivePlace, DeviceAndMountPoint) {
    struct Case { Drive drive; std::string place; };
    const Case cases[] = {
        {{.directory = "/media/u/CLE", .device = "/dev/sdc1", .reader = "/dev/sdc"}, "/dev/sdc, monté sur /media/u/CLE"},
        {{.device = "/dev/fd0", .reader = "/dev/fd0"}, "/dev/fd0, aucun disque monté"},
        // A stick followed by its port shows as the kernel's device.
        {{.directory = "/media/u/CLE", .device = "/dev/sdb1", .reader = kPort2}, "/dev/sdb1, monté sur /media/u/CLE"},
        {{.device = "/dev/sdb", .reader = kPort2}, "/dev/sdb, aucun disque monté"},
        {{.directory = "/home", .device = "/dev/sda2"}, "/dev/sda2, monté sur /home"},
        {{.directory = "/mnt/partage", .remote = "//serveur/partage"}, "//serveur/partage, monté sur /mnt/partage"},
        {{.directory = "/srv/disquettes"}, "/srv/disquettes"},
    };
    for (const Case& c : cases) EXPECT_EQ(DrivePlace(c.drive), c.place);
}

// ---------------------------------------------------------------- MORCELOR_DRIVES

TEST(DrivesFromDriveMap, GoodEntries) {
    const auto drives = DrivesFromDriveMap(" D = /nulle/part/usb/ ;; a=/nulle/part/disquette;  ;Z=/");
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].letter, 'a');
    EXPECT_EQ(drives[0].directory, "/nulle/part/disquette");
    EXPECT_EQ(drives[0].kind, DriveKind::Removable);
    EXPECT_FALSE(drives[0].mountPoint);
    EXPECT_EQ(drives[1].letter, 'd');
    EXPECT_EQ(drives[1].directory, "/nulle/part/usb");
    EXPECT_EQ(drives[1].kind, DriveKind::Fixed);
    EXPECT_EQ(drives[2].letter, 'z');
    EXPECT_EQ(drives[2].directory, "/");
    EXPECT_TRUE(drives[2].mountPoint);
    EXPECT_TRUE(DrivesFromDriveMap("").empty());
    EXPECT_TRUE(DrivesFromDriveMap(" ; ").empty());
}

TEST(DrivesFromDriveMap, MalformedEntriesAreNamed) {
    for (const std::string entry : {"a/mnt/floppy", "ab=/x", "1=/x", "=/x", "é=/x", "a=", "a=mnt/floppy",
                                    "a=./x"}) {
        SCOPED_TRACE(entry);
        try {
            DrivesFromDriveMap("d=/media/usb;" + entry);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("« " + entry + " »"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("MORCELOR_DRIVES"), std::string::npos) << e.what();
            // The window tells the same, from the text alone.
            EXPECT_EQ(DriveMapProblemOf("d=/media/usb;" + entry), e.what());
        }
    }
    EXPECT_THROW(DrivesFromDriveMap("a=/x;A=/y"), std::invalid_argument);
    EXPECT_NE(DriveMapProblemOf("a=/x;A=/y"), "");
    EXPECT_EQ(DriveMapProblemOf(" D = /nulle/part/usb/ ;; a=/dev/nulle;  ;Z=/"), "");
}

TEST(DriveTable, MalformedDriveMapFallsBackToTheSystem) {
    DriveMapSetting map("a=relative");
    const auto& drives = DriveTable::Current();
    ASSERT_NE(DriveTable::Find('C'), nullptr);   // the root file system
    EXPECT_EQ(DriveTable::Find('c')->directory, "/");
    EXPECT_FALSE(drives.empty());
}

TEST(DriveTable, FindTakesEitherCase) {
    DriveMapSetting map("a=/nulle/part/a;D=/nulle/part/d");
    ASSERT_NE(DriveTable::Find('A'), nullptr);
    EXPECT_EQ(DriveTable::Find('A'), DriveTable::Find('a'));
    EXPECT_EQ(DriveTable::Find('d')->directory, "/nulle/part/d");
    EXPECT_EQ(DriveTable::Find('c'), nullptr);
    EXPECT_EQ(DriveTable::Current().size(), 2u);
}

// ---------------------------------------------------------------- drive paths

TEST(ResolveDrivePath, Table) {
    DriveMapSetting map("a=/mnt/disquette;c=/;d=/srv/données/");
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a:\\", "/mnt/disquette"},
        {"a:", "/mnt/disquette"},
        {"a:/", "/mnt/disquette"},
        {"a:\\rapport.doc.001", "/mnt/disquette/rapport.doc.001"},
        {"A:\\rapport.doc.mcl", "/mnt/disquette/rapport.doc.mcl"},
        {"a:/x/y.txt", "/mnt/disquette/x/y.txt"},
        // Past the root only '/' separates: a piece of "back\slash.bin" keeps its name.
        {"a:\\back\\slash.bin.001", "/mnt/disquette/back\\slash.bin.001"},
        {"a:x.txt", "/mnt/disquette/x.txt"},
        {"c:\\", "/"},
        {"c:\\etc/hosts", "/etc/hosts"},
        {"d:\\été.txt", "/srv/données/été.txt"},
        {"/home/u/x.txt", "/home/u/x.txt"},
        {"docs\\x.txt", "docs\\x.txt"},
        {"", ""},
        {"z:\\x", std::nullopt},
        {"z:", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ResolveDrivePath(path), expected);
    }
}

TEST(DriveTable, DriveOfPathTakesTheLongestPrefix) {
    ScratchDisk disk;
    const std::string inner = disk.Dir() + "/dedans";
    std::filesystem::create_directory(inner);
    std::filesystem::create_directory_symlink(inner, disk.Base() + "/lien");
    DriveMapSetting map("c=/;a=" + disk.Dir() + ";e=" + inner + ";x=" + disk.Base() + "/lien");

    EXPECT_EQ(DriveTable::DriveOfPath("/etc/hosts"), 'c');
    EXPECT_EQ(DriveTable::DriveOfPath(disk.Dir()), 'a');
    EXPECT_EQ(DriveTable::DriveOfPath(disk.Dir() + "/"), 'a');
    EXPECT_EQ(DriveTable::DriveOfPath(disk.Dir() + "/pas-encore-créé.txt"), 'a');
    EXPECT_EQ(DriveTable::DriveOfPath(disk.Dir() + "dedans"), 'c');   // a sibling, not below
    // Symlinks resolve: x: is another name of e:'s directory, e: comes first.
    EXPECT_EQ(DriveTable::DriveOfPath(inner + "/f.txt"), 'e');
    EXPECT_EQ(DriveTable::DriveOfPath(disk.Base() + "/lien/f.txt"), 'e');
    EXPECT_EQ(DriveTable::DriveOfPath("a:\\f.txt"), 'a');
    EXPECT_EQ(DriveTable::DriveOfPath("q:\\f.txt"), 0);

    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(inner);
    EXPECT_EQ(DriveTable::DriveOfPath("f.txt"), 'e');
    EXPECT_EQ(DriveTable::DriveOfPath("../f.txt"), 'a');
    std::filesystem::current_path(cwd);
}

TEST(DriveTable, WorkersShareOneTable) {
    ScratchDisk disk;
    DriveMapSetting map("a=" + disk.Dir() + ";c=/");
    const Drive* expected = DriveTable::Find('a');
    std::vector<std::thread> workers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (DriveTable::Find('A') != expected) ++mismatches;
                if (DriveTable::DriveOfPath("a:\\rapport.doc.001") != 'a') ++mismatches;
                if (!DriveReady(*expected)) ++mismatches;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(DriveTable, DriveOfPathWithoutAMatchingDrive) {
    DriveMapSetting map("a=/nulle/part/a");
    EXPECT_EQ(DriveTable::DriveOfPath("/etc/hosts"), 0);
}

// ---------------------------------------------------------------- readiness

TEST(DriveReady, FollowsTheDiskInTheDrive) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDisk disk;
    ASSERT_TRUE(disk.Mount());
    DriveMapSetting map("a=" + disk.Dir() + ";d=" + disk.Dir());
    const Drive* a = DriveTable::Find('a');
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->mountPoint);
    EXPECT_EQ(a->kind, DriveKind::Removable);
    EXPECT_EQ(DriveTable::Find('d')->kind, DriveKind::Ram);   // what is mounted there
    EXPECT_TRUE(DriveReady(*a));

    ASSERT_TRUE(disk.Unmount());
    EXPECT_FALSE(DriveReady(*a));
    ASSERT_TRUE(disk.Mount());
    EXPECT_TRUE(DriveReady(*a));
}

// A directory with nothing mounted when the table was built, that gets a disk later:
// once that disk is out, the bare directory is not ready, from any thread.
TEST(DriveReady, DirectoryMountedOnlyAfterTheStartFollowsTheDiskFromThen) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDisk disk;
    DriveMapSetting map("a=" + disk.Dir());
    const Drive* a = DriveTable::Find('a');
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->mountPoint);
    EXPECT_TRUE(DriveReady(*a));
    ASSERT_TRUE(disk.Mount());
    EXPECT_TRUE(DriveReady(*a));
    ASSERT_TRUE(disk.Unmount());
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            if (DriveReady(*a)) ++ready;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(ready, 0);
    ASSERT_TRUE(disk.Mount());
    EXPECT_TRUE(DriveReady(*a));
}

TEST(DriveReady, PlainDirectoryIsReadyWhileItExists) {
    ScratchDisk disk;
    DriveMapSetting map("a=" + disk.Dir());
    const Drive* a = DriveTable::Find('a');
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->mountPoint);
    EXPECT_TRUE(DriveReady(*a));
    std::filesystem::remove(disk.Dir());
    EXPECT_FALSE(DriveReady(*a));
}

TEST(DriveTable, BuiltFromTheSystemWithoutADriveMap) {
    DriveMapSetting map("");   // empty counts as not set
    const Drive* c = DriveTable::Find('c');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->directory, "/");
    EXPECT_TRUE(c->mountPoint);
    EXPECT_TRUE(DriveReady(*c));
    // The test's own scratch directory is in /tmp: the system's, never a drive.
    for (const auto& d : DriveTable::Current()) EXPECT_NE(d.directory.rfind("/tmp/", 0), 0u) << d.directory;
}

TEST(SystemProbe, LiveReadsAndResolves) {
    const auto probe = SystemProbe::Live();
    EXPECT_TRUE(probe.readFile("/proc/self/mountinfo").has_value());
    EXPECT_FALSE(probe.readFile("/nulle/part").has_value());
    EXPECT_EQ(probe.realPath("/nulle/part"), "/nulle/part");
    EXPECT_EQ(probe.realPath("/proc/self/../self/.."), "/proc");
    EXPECT_EQ(probe.labelOf("/nulle/part"), "");
    const auto self = probe.listDir("/proc/self");
    EXPECT_NE(std::find(self.begin(), self.end(), "mountinfo"), self.end());
    EXPECT_TRUE(probe.listDir("/nulle/part").empty());
    EXPECT_EQ(probe.openError("/dev/null"), 0);
    EXPECT_EQ(probe.openError("/nulle/part"), ENOENT);
}
