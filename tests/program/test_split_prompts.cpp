// The worker's prompts around "Effacer support", and a split that ends without its
// count file.
#include "SplitSupport.h"

#include "MorcelFN.h"

#include <forms/TestHooks.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct EraseCase {
    const char* name;
    char drive;
    int warningAnswer;   // 0: no hard-disk warning expected
    bool formatted;
};

std::ostream& operator<<(std::ostream& out, const EraseCase& c) { return out << c.name; }

const EraseCase kEraseCases[] = {
    {"FloppyA", 'a', 0, true},
    {"FloppyB", 'b', 0, true},
    {"HardDiskYes", 'c', IDYES, true},
    {"HardDiskNo", 'd', IDNO, false},
};

// Drive `drive` on the disks' drive directory, "Effacer support" ticked.
class EraseMedium : public SplitOnDisks, public ::testing::WithParamInterface<EraseCase> {
protected:
    void OpenOn(char drive) {
        ASSERT_TRUE(disks.Insert(0));
        ::setenv("MORCELOR_DRIVES", (std::string(1, drive) + "=" + disks.DriveDir()).c_str(), 1);
        ProgramWindows::SetUp();
        Form1->DriveComboBox1->Drive = drive;
        ASSERT_EQ(Form1->DriveComboBox1->Drive(), drive);
        Form1->CheckBox1->Checked = true;
    }
    void TearDown() override {
        SetFormatHook(nullptr);
        SplitOnDisks::TearDown();
    }
};

TEST_P(EraseMedium, FloppyDrivesFormatAtOnceOthersAfterTheHardDiskWarning) {
    const EraseCase& c = GetParam();
    disks.AddFloppy();
    OpenOn(c.drive);
    std::mutex mutex;
    std::vector<FormatRequest> formats;
    SetFormatHook([&](const FormatRequest& r) -> std::optional<DWORD> {
        std::lock_guard lock(mutex);
        formats.push_back(r);
        return SHFMT_CANCEL;   // the user closes the dialog: the piece is written all the same
    });
    const std::string root = std::string(1, c.drive) + ":\\";
    BoxScript boxes;
    boxes.Expect({"Découpage", "Insérer la disquette n°1 dans " + root, MB_OKCANCEL | MB_TASKMODAL, IDOK});
    if (c.warningAnswer)
        boxes.Expect({"Attention", "Le disque indiqué est un disque dur.\nVoulez-vous effacer tout de même ?",
                      MB_YESNO | MB_ICONWARNING, c.warningAnswer});
    const std::string source = RandomBytes(20'000, 3);
    Split(MakeSource(source));
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), "Découpage terminé. 1 disques utilisés.");

    // The warning has no owner and is not task-modal: the main window stays usable.
    for (const MessageBoxRequest& r : boxes.Requests()) {
        if (r.caption != "Attention") continue;
        EXPECT_EQ(r.type, 0x34u);
        EXPECT_EQ(r.owner, nullptr);
        EXPECT_TRUE(r.fromWorker);
    }
    std::lock_guard lock(mutex);
    if (c.formatted) {
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0].owner, Form1->Handle());
        EXPECT_EQ(formats[0].drive, static_cast<UINT>(c.drive - 'a'));
        EXPECT_EQ(formats[0].fmtID, SHFMT_ID_DEFAULT);
        EXPECT_EQ(formats[0].options, 0u);
    } else {
        EXPECT_TRUE(formats.empty());
    }
    EXPECT_EQ(ReadFile(disks.PathOn(0, PieceFileName(1))), source);
    EXPECT_EQ(CountOn(disks, 0), CountBytes(1));
}

INSTANTIATE_TEST_SUITE_P(Drives, EraseMedium, ::testing::ValuesIn(kEraseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopped while disk 2 is asked for, the full disk 1 has no room for the count file; the
// user gives up on it.
TEST_F(SplitOnDisks, CancellingTheCountFileEndsWithoutIt) {
    disks.AddFloppy();
    disks.AddFloppy();
    OpenWindows();
    const std::string source = RandomBytes(2'000'000, 5);
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [] { Form1->BitBtn4->Click(); }));
    boxes.Expect(StopQuestion(IDYES));
    boxes.Expect(AskDiskForSetEnd(1, 2, IDCANCEL));
    Split(MakeSource(source));
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), StoppedStatus(1, 1, 0));
    EXPECT_EQ(CountOn(disks, 0), "");
    EXPECT_EQ(FilesIn(disks.DriveDir()), std::vector<std::string>{PieceFileName(1)});
}

// Pieces carry the source's name byte for byte: on this system a '\' is part of a name,
// and a name that is not valid UTF-8 (a Latin-1 byte) still names its file; the list
// names them too, escaping what sha256sum escapes.
struct NameCase {
    const char* name;
    std::string sourceName;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }

class SourceNames : public SplitOnDisks, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SourceNames, PiecesKeepTheSourcesNameByteForByte) {
    const std::string& name = GetParam().sourceName;
    disks.AddFloppy();
    OpenWindows();
    const std::string source = RandomBytes(10'000, 9);
    const std::string path = disks.Base() + "/" + name;
    ASSERT_TRUE(WriteFile(path, source));
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), "Découpage terminé. 1 disques utilisés.");
    EXPECT_EQ(FilesIn(disks.DriveDir()), (std::vector<std::string>{name + ".001", name + ".mcl", name + ".sha256"}));
    EXPECT_EQ(ReadFile(disks.DriveDir() + "/" + name + ".001"), source);
    // The list names them as sha256sum does, escapes included.
    ExpectChecksumList(disks, 0, {0}, &source, name);
}

INSTANTIATE_TEST_SUITE_P(Split, SourceNames,
                         ::testing::Values(NameCase{"Backslash", "back\\slash.bin"},
                                           NameCase{"Latin1", "r\xE9sum\xE9.bin"},
                                           NameCase{"Spaces", " mon rapport .bin"},
                                           NameCase{"NewlineAndCarriageReturn", "deux\nlignes\r.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
