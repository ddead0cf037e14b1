// The join window: a set back into one file over swapped disks, and the sets it must
// refuse, each with what the window says and nothing under the final name.
#include "SplitSupport.h"

#include "MorcelFN.h"
#include "MorcelT.h"
#include "Recoller.h"
#include "RecolleT.h"

#include <platform/Hash.h>

#include <QAbstractButton>
#include <QStatusBar>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace {

std::string Sha256Of(const std::string& bytes) {
    TSha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.HexDigest();
}

std::string Piece(const std::string& base, int n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", n);
    return base + suffix;
}

// A set as the split leaves it, written straight into `dir`: pieces of `pieceSize`
// bytes, the count file, and the list unless `withList` is false (an older set); a
// stopped set's list has no line for the whole file.
struct SetFiles {
    std::string source;
    int count = 0;
};
SetFiles WriteSet(const std::string& dir, const std::string& source, std::size_t pieceSize, bool withList = true,
                  bool wholeLine = true) {
    SetFiles set{source, 0};
    std::string list;
    for (std::size_t from = 0; from < source.size(); from += pieceSize) {
        const std::string bytes = source.substr(from, pieceSize);
        const std::string name = Piece(kSourceName, ++set.count);
        EXPECT_TRUE(WriteFile(dir + "/" + name, bytes));
        list += Sha256Of(bytes) + "  " + name + "\n";
    }
    if (wholeLine) list += Sha256Of(source) + "  " + kSourceName + "\n";
    EXPECT_TRUE(WriteFile(dir + "/" + kSourceName + ".mcl", CountBytes(set.count)));
    if (withList) {
        EXPECT_TRUE(WriteFile(dir + "/" + kSourceName + ".sha256", list));
    }
    return set;
}

BoxScript::Box DiskAsked(const std::string& piece, std::function<void()> action, bool again = false) {
    return {"Recollage",
            (again ? "Le disque de a:\\ ne porte pas " + piece + ".\n" : std::string()) + "Insérer le disque qui porte " +
                piece + " dans a:\\",
            MB_OKCANCEL | MB_ICONINFORMATION | MB_TASKMODAL, IDOK, std::move(action)};
}

BoxScript::Box JoinRefused(const std::string& text) {
    return {"Le Morcelor — Recoller", text, MB_OK | MB_ICONSTOP, IDOK};
}

// The program's windows and the join window, over the split tests' disks.
class JoinOnDisks : public SplitOnDisks {
protected:
    void OpenJoinWindow() { Application->CreateForm(FenRecoller); }
    void TearDown() override {
        if (FenRecoller) {
            EXPECT_TRUE(WaitUntil([] { return FenRecoller->BitBtn1->Enabled() && !WorkerAlive(); }))
                << "the join never ended";
            delete FenRecoller;
            FenRecoller = nullptr;
        }
        SplitOnDisks::TearDown();
    }
    void Join(const std::string& chosen, const std::string& destination) {
        FenRecoller->Edit1->Text = chosen;
        FenRecoller->Edit2->Text = destination;
        FenRecoller->BitBtn1->Click();
    }
    bool WaitForJoin() {
        return WaitUntil([] { return FenRecoller->BitBtn1->Enabled() && !WorkerAlive(); },
                         std::chrono::seconds(120));
    }
    std::string Status() const { return FenRecoller->StatusBar1->SimpleText(); }
    // A folder of the test's own.
    std::string Folder(const std::string& name) {
        const std::string dir = disks.Base() + "/" + name;
        std::filesystem::create_directories(dir);
        return dir;
    }
};

// A set over three floppies, joined from the last one back: every disk asked for in
// turn (a wrong one asked again), and the file bit for bit.
TEST_F(JoinOnDisks, ASetOverThreeFloppiesJoinsBackBitForBit) {
    for (int i = 0; i < 3; ++i) disks.AddFloppy();
    const std::string source = RandomBytes(3'000'000, 11);
    // The set as the split leaves it: one piece a disk, the count and the list on the last.
    const std::string staging = disks.Base() + "/staging";
    std::filesystem::create_directories(staging);
    WriteSet(staging, source, 1'000'000);
    for (int n = 1; n <= 3; ++n)
        std::filesystem::copy_file(staging + "/" + PieceFileName(n), disks.PathOn(n - 1, PieceFileName(n)));
    for (const char* ext : {".mcl", ".sha256"})
        std::filesystem::copy_file(staging + "/" + kSourceName + ext, disks.PathOn(2, kSourceName + ext));
    OpenWindows();
    ASSERT_TRUE(disks.Insert(2));
    OpenJoinWindow();
    const std::string out = Folder("recolle");
    BoxScript boxes;
    boxes.Expect(DiskAsked(PieceFileName(1), [this] { disks.Insert(1); }));
    boxes.Expect(DiskAsked(PieceFileName(1), [this] { disks.Insert(0); }, true));
    boxes.Expect(DiskAsked(PieceFileName(2), [this] { disks.Insert(1); }));
    boxes.Expect(DiskAsked(PieceFileName(3), [this] { disks.Insert(2); }));
    // Picked in the drive's folder, as the file dialog gives it.
    Join(disks.DriveDir() + "/" + CountFileName(), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    for (const MessageBoxRequest& r : boxes.Requests()) EXPECT_TRUE(r.fromWorker) << r.text;
    ExpectSameBytes(ReadFile(out + "/" + kSourceName), source);
    EXPECT_EQ(FilesIn(out), std::vector<std::string>{kSourceName});
    EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + kSourceName + " est vérifié.");
    EXPECT_EQ(FenRecoller->ProgressBar1->Position(), 1000);
    EXPECT_FALSE(FenRecoller->BitBtn4->Enabled());
}

// A changed byte on disk 2 of three: named with its disk, nothing joined.
TEST_F(JoinOnDisks, AChangedPieceIsNamedWithItsDisk) {
    for (int i = 0; i < 2; ++i) disks.AddFloppy();
    const std::string source = RandomBytes(1'500'000, 12);
    const std::string staging = disks.Base() + "/staging";
    std::filesystem::create_directories(staging);
    WriteSet(staging, source, 1'000'000);
    std::string second = ReadFile(staging + "/" + PieceFileName(2));
    second[4'000] = static_cast<char>(second[4'000] + 1);
    ASSERT_TRUE(WriteFile(disks.PathOn(1, PieceFileName(2)), second));
    std::filesystem::copy_file(staging + "/" + PieceFileName(1), disks.PathOn(0, PieceFileName(1)));
    for (const char* ext : {".mcl", ".sha256"})
        std::filesystem::copy_file(staging + "/" + kSourceName + ext, disks.PathOn(1, kSourceName + ext));
    OpenWindows();
    OpenJoinWindow();
    const std::string out = Folder("recolle");
    BoxScript boxes;
    boxes.Expect(DiskAsked(PieceFileName(2), [this] { disks.Insert(1); }));
    boxes.Expect(JoinRefused("Le morceau rapport.bin.002 (disque n°2) ne correspond pas à sa somme de contrôle : il "
                             "a été abîmé ou modifié.\nRien n'a été recollé."));
    Join("a:\\" + PieceFileName(1), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(FilesIn(out), std::vector<std::string>{});
    EXPECT_EQ(Status(), "Recollage impossible : aucun fichier n'a été créé.");
}

// Sets that must not join, each in a folder of its own: the window names what is wrong,
// and the destination holds nothing, neither under the final name nor the temporary one.
// An older set without a list joins by its count alone, and says it could not check it.
struct BadSet {
    const char* name;
    std::function<void(const std::string& dir)> damage;   // after the set is written
    bool withList;
    bool wholeLine;
    std::string refusal;    // the box's text; "" when the join goes through
    std::string status;
};

TEST_F(JoinOnDisks, DamagedIncompleteAndUncheckedSetsSayWhatIsWrong) {
    const std::vector<BadSet> cases{
        {"a changed byte",
         [](const std::string& dir) {
             const std::string path = dir + "/" + Piece(kSourceName, 2);
             std::string bytes = ReadFile(path);
             bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
             WriteFile(path, bytes);
         },
         true, true,
         "Le morceau rapport.bin.002 (dans @/) ne correspond pas à sa somme de contrôle : il a été abîmé ou "
         "modifié.\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"a missing piece", [](const std::string& dir) { std::filesystem::remove(dir + "/" + Piece(kSourceName, 3)); },
         true, true, "Le morceau rapport.bin.003 manque dans « @/ » : la série est incomplète.\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"a stopped set", {}, true, false,
         "La série de « rapport.bin » est incomplète : son découpage a été arrêté avant la fin (la liste "
         "« @/rapport.bin.sha256 » ne porte pas la somme du fichier entier).\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"a damaged list",
         [](const std::string& dir) {
             std::string list = ReadFile(dir + "/rapport.bin.sha256");
             list[10] = 'x';
             WriteFile(dir + "/rapport.bin.sha256", list);
         },
         true, true,
         "La liste de sommes « @/rapport.bin.sha256 » est illisible ou abîmée : la série ne peut pas être "
         "vérifiée.\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"an older set without a list", {}, false, true, "",
         "Recollage terminé : #/rapport.bin n'a pas pu être vérifié, la série n'a pas de liste de sommes."},
    };
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    const std::string source = RandomBytes(40'000, 7);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const BadSet& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::string dir = Folder("set" + std::to_string(k));
        const std::string out = Folder("out" + std::to_string(k));
        WriteSet(dir, source, 9'000, c.withList, c.wholeLine);
        if (c.damage) c.damage(dir);
        auto fill = [&](std::string text) {
            for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
            for (std::size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, out);
            return text;
        };
        BoxScript boxes;
        if (!c.refusal.empty()) boxes.Expect(JoinRefused(fill(c.refusal)));
        Join(dir + "/" + Piece(kSourceName, 1), out);
        ASSERT_TRUE(WaitForJoin());
        EXPECT_TRUE(boxes.Done());
        EXPECT_EQ(Status(), fill(c.status));
        if (c.refusal.empty()) {
            ExpectSameBytes(ReadFile(out + "/" + kSourceName), source);
            EXPECT_EQ(FilesIn(out), std::vector<std::string>{kSourceName});
        } else {
            EXPECT_EQ(FilesIn(out), std::vector<std::string>{});
        }
    }
}

// A destination too small for the file: the join stops on the full disk, says so, and
// leaves the destination as it found it.
TEST_F(JoinOnDisks, ADestinationThatFillsUpLeavesNothing) {
    const int small = disks.AddRamDisk("64k");
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    const std::string dir = Folder("set");
    WriteSet(dir, RandomBytes(300'000, 3), 100'000);
    const std::string out = disks.PathOn(small, "");
    const std::vector<std::string> before = FilesIn(out);
    BoxScript boxes;
    boxes.Expect(JoinRefused("Le dossier de destination « " + out +
                             " » est plein : le fichier recollé n'y tient pas.\nLibérez de la place ou choisissez un "
                             "autre dossier, puis recommencez. Rien n'a été recollé."));
    Join(dir + "/" + CountFileName(), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(FilesIn(out), before);
    EXPECT_EQ(Status(), "Recollage impossible : aucun fichier n'a été créé.");
}

// Past piece 999 the names take a fourth digit: "rapport.bin.1000" comes after ".999",
// not after ".100".
TEST_F(JoinOnDisks, AThousandAndMorePiecesInOneFolderJoinInNumberOrder) {
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    const std::string dir = Folder("set");
    const std::string source = RandomBytes(1'003 * 5, 9);
    const SetFiles set = WriteSet(dir, source, 5);
    ASSERT_EQ(set.count, 1'003);
    ASSERT_TRUE(std::filesystem::exists(dir + "/rapport.bin.1000"));
    const std::string out = Folder("out");
    BoxScript boxes;
    Join(dir + "/rapport.bin.sha256", out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    ExpectSameBytes(ReadFile(out + "/" + kSourceName), source);
    EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + kSourceName + " est vérifié.");
}

// A file already under the final name is replaced only when the user says so.
TEST_F(JoinOnDisks, AnExistingFileIsReplacedOnlyWhenTheUserSaysSo) {
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    const std::string dir = Folder("set");
    const std::string source = RandomBytes(20'000, 4);
    WriteSet(dir, source, 8'000);
    const std::string out = Folder("out");
    const std::string target = out + "/" + kSourceName;
    ASSERT_TRUE(WriteFile(target, "ancien"));
    const std::string question = "Le fichier « " + target + " » existe déjà.\nVoulez-vous le remplacer par le "
                                 "fichier recollé ?";
    for (const int answer : {IDNO, IDYES}) {
        BoxScript boxes;
        boxes.Expect({"Recollage", question, MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL, answer});
        if (answer == IDNO)
            boxes.Expect(JoinRefused("Le fichier « " + target +
                                     " » existe déjà : il a été laissé tel quel, rien n'a été recollé."));
        Join(dir + "/" + Piece(kSourceName, 2), out);
        ASSERT_TRUE(WaitForJoin());
        EXPECT_TRUE(boxes.Done());
        EXPECT_EQ(FilesIn(out), std::vector<std::string>{kSourceName});
        if (answer == IDNO) EXPECT_EQ(ReadFile(target), "ancien");
        else ExpectSameBytes(ReadFile(target), source);
    }
}

// "Stoppe" while the worker is held by a destination that takes no write: the window
// answers at once, and once the disk moves again the worker goes, leaving nothing.
TEST_F(JoinOnDisks, StoppeIsAnsweredAtOnceAndLeavesNothing) {
    const int floppy = disks.AddFloppy();
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    const std::string dir = Folder("set");
    WriteSet(dir, RandomBytes(500'000, 5), 100'000);
    const std::string out = disks.PathOn(floppy, "");
    const std::vector<std::string> before = FilesIn(out);
    ASSERT_TRUE(disks.Freeze(floppy));
    BoxScript boxes;
    boxes.Expect({"Stoppe le recollage", "Voulez-vous vraiment arrêter le recollage ?", MB_YESNO | MB_ICONQUESTION,
                  IDYES});
    Join(dir + "/" + CountFileName(), out);
    // Once the chosen file has been found, the join runs.
    ASSERT_TRUE(WaitUntil([] { return FenRecoller->BitBtn4->Enabled(); }));
    FenRecoller->BitBtn4->Click();
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(Status(), "Arrêt du recollage...");
    EXPECT_FALSE(FenRecoller->BitBtn4->Enabled());
    ASSERT_TRUE(disks.Thaw(floppy));
    ASSERT_TRUE(WaitForJoin());
    EXPECT_EQ(Status(), "Recollage arrêté : aucun fichier n'a été créé.");
    EXPECT_EQ(FilesIn(out), before);
}

// The keyboard: Enter in the field joins (Recoller is the default button), Escape asks
// Stoppe's question during a join and closes the idle window.
TEST_F(JoinOnDisks, EnterJoinsAndEscapeAsksWhileRunningThenCloses) {
    const int floppy = disks.AddFloppy();
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    FenRecoller->Show();
    const std::string dir = Folder("set");
    const SetFiles set = WriteSet(dir, RandomBytes(500'000, 8), 100'000);
    const std::string out = disks.PathOn(floppy, "");
    // Held by a destination that takes no write, the join is still running at Escape.
    ASSERT_TRUE(disks.Freeze(floppy));
    BoxScript boxes;
    boxes.Expect({"Stoppe le recollage", "Voulez-vous vraiment arrêter le recollage ?", MB_YESNO | MB_ICONQUESTION,
                  IDNO, [&] { disks.Thaw(floppy); }});
    FenRecoller->Edit1->Text = dir + "/" + CountFileName();
    FenRecoller->Edit2->Text = out;
    QTest::keyClick(FenRecoller->Edit1->Widget(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([] { return FenRecoller->BitBtn4->Enabled(); })) << "Enter did not start the join";
    QTest::keyClick(FenRecoller->Edit1->Widget(), Qt::Key_Escape);
    EXPECT_TRUE(boxes.Done());
    EXPECT_TRUE(FenRecoller->Showing()) << "Escape closed a running join";
    // Non: the join goes on to its end.
    ASSERT_TRUE(WaitForJoin());
    ExpectSameBytes(ReadFile(out + "/" + kSourceName), set.source);
    QTest::keyClick(FenRecoller->Edit1->Widget(), Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([] { return !FenRecoller->Showing(); })) << "Escape did not close the idle window";
}

// Each control says what it is for, also the two Browse buttons; the hint fits the bar.
TEST_F(JoinOnDisks, ButtonsHaveTheirOwnNamesAndTheHintFits) {
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    FenRecoller->Show();
    auto name = [](TControl* c) { return c->Widget()->accessibleName().toStdString(); };
    EXPECT_EQ(name(FenRecoller->Button1), "Parcourir les morceaux");
    EXPECT_EQ(name(FenRecoller->Button2), "Parcourir la destination");
    const auto* bar = FenRecoller->StatusBar1->Widget();
    const QString hint = QString::fromStdString(Status());
    EXPECT_LE(bar->fontMetrics().horizontalAdvance(hint), bar->width()) << Status();
}

// A file that is not there is named as such before anything starts.
TEST_F(JoinOnDisks, AChosenFileThatDoesNotExistIsNamed) {
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    const std::string missing = Folder("vide") + "/" + CountFileName();
    BoxScript boxes;
    boxes.Expect(JoinRefused("Le fichier « " + missing + " » est introuvable."));
    Join(missing, Folder("out"));
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(Status(), "Choisissez un morceau, son compte ou sa liste.");
}

// The list as sha256sum writes it, coreutils' escapes included; anything else is a
// damaged list.
TEST(ChecksumList, ReadsWhatSha256sumWrites) {
    const std::string a(64, 'a'), b(64, 'B');
    const auto list = ParseChecksumList(a + "  simple.001\n" + a + " *binaire.002\n\\" + b +
                                        "  barre\\\\oblique\\nligne.003\n" + a + "  avec espace\n");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at("simple.001"), a);
    EXPECT_EQ(list->at("binaire.002"), a);
    EXPECT_EQ(list->at("barre\\oblique\nligne.003"), std::string(64, 'b'));
    EXPECT_EQ(list->at("avec espace"), a);
    // What the split writes reads back, whatever the name holds.
    for (const std::string name : {"espace et \\barre", "ligne\nretour\r.001", "\xE9t\xE9 latin-1.002"}) {
        const auto back = ParseChecksumList(ChecksumLine(b, name));
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(back->at(name), std::string(64, 'b')) << name;
    }
    for (const std::string& bad : std::vector<std::string>{a.substr(1) + "  court", a + " x", "\\" + a + "  fin\\", "\\" + a + "  \\t",
                                  std::string(63, 'a') + "g  nom"})
        EXPECT_FALSE(ParseChecksumList(bad + "\n")) << bad;
}

TEST(ChecksumList, AnyFileOfASetNamesIt) {
    struct Case { const char* path; const char* folder; const char* base; };
    for (const Case& c : std::vector<Case>{{"a:\\rapport.doc.mcl", "a:\\", "rapport.doc"},
                                           {"/m/x/rapport.doc.sha256", "/m/x/", "rapport.doc"},
                                           {"/m/rapport.doc.001", "/m/", "rapport.doc"},
                                           {"/m/rapport.doc.123456", "/m/", "rapport.doc"},
                                           {"/m/rapport.doc.1234567", "", ""},
                                           {"/m/rapport.doc.01", "", ""},
                                           {"/m/rapport.doc", "", ""}}) {
        const SetName set = SetNameOf(c.path);
        EXPECT_EQ(set.Folder, set.BaseName.empty() ? "" : c.folder) << c.path;
        EXPECT_EQ(set.BaseName, c.base) << c.path;
    }
}

}  // namespace
