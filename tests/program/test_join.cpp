// The join window: a set back into one file over swapped disks, and the sets it must
// refuse, each with what the window says and nothing under the final name.
#include "CallGate.h"
#include "FileSizeCap.h"
#include "SplitSupport.h"

#include "MorcelFN.h"
#include "MorcelT.h"
#include "Recoller.h"
#include "RecolleT.h"

#include <forms/TestHooks.h>
#include <platform/Hash.h>
#include <platform/SysUtils.h>

#include <QAbstractButton>
#include <QStatusBar>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The join's question for the disk that holds `piece`; `before` is what it says first
// (why the disk in front was not taken). While the set's end is not known, the disk that
// holds the count file may come instead.
BoxScript::Box DiskAsked(const std::string& piece, std::function<void()> action, bool again = false,
                         bool countKnown = true, const std::string& before = {}, int answer = IDOK) {
    return {"Recollage",
            before + (again ? "Le disque de a:\\ ne porte pas " + piece + ".\n" : std::string()) +
                "Insérer le disque qui porte " + piece +
                (countKnown ? std::string() : " (ou, s'il n'y en a plus, celui qui porte " + kSourceName + ".mcl)") +
                " dans a:\\",
            MB_OKCANCEL | MB_ICONINFORMATION | MB_TASKMODAL, answer, std::move(action)};
}

BoxScript::Box JoinRefused(const std::string& text) {
    return {"Le Morcelor — Recoller", text, MB_OK | MB_ICONSTOP, IDOK};
}

// The question when the set's end is known from a count file alone, with no list found:
// does the set end at piece `count`? Answered `answer` after `action`.
BoxScript::Box NoListQuestion(int count, bool onDrive, int answer, std::function<void()> action = {}) {
    return {"Recollage",
            "Aucune liste de sommes rapport.bin.sha256 n'a été trouvée : les morceaux lus ne peuvent pas être "
            "vérifiés, et un morceau d'une autre série du même nom passerait inaperçu.\nLe fichier de compte dit que "
            "la série s'arrête au morceau " + std::to_string(count) + ". Est-ce bien toute la série ?\n" +
                (onDrive ? "Oui : recoller sans vérifier. Non : insérer le disque qui porte rapport.bin.sha256."
                         : "Oui : recoller sans vérifier. Non : ne rien recoller."),
            MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL, answer, std::move(action)};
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
    // The join ended proven, and the file in `out` holds `source`.
    void ExpectJoined(const std::string& out, const std::string& source) {
        ExpectSameBytes(ReadFile(out + "/" + kSourceName), source);
        EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + kSourceName + " est vérifié.");
    }
    // The windows over a folder drive, and a set written straight into a folder of the
    // test's own, in pieces of `pieceSize`: that folder.
    std::string FolderSetOf(const std::string& source, std::size_t pieceSize) {
        disks.AddRamDisk("64k");
        OpenWindowsOnDirectory();
        OpenJoinWindow();
        const std::string dir = Folder("set");
        WriteSet(dir, source, pieceSize);
        return dir;
    }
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
    boxes.Expect(DiskAsked(PieceFileName(2), [this] { disks.Insert(1); }, false, false));
    // Named with the disk the split put it on, and asked for again: another disk 2 may hold it whole.
    boxes.Expect(DiskAsked(PieceFileName(2), {}, false, true,
                           "Le morceau rapport.bin.002 (disque n°2) ne correspond pas à la liste de la série : il est "
                           "d'une autre série, ou il a été abîmé ou modifié.\n",
                           IDCANCEL));
    Join("a:\\" + PieceFileName(1), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(FilesIn(out), std::vector<std::string>{});
    EXPECT_EQ(Status(), "Recollage annulé.");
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
    int answer = 0;         // to the question of a set without a list; 0: none asked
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
         "Le morceau rapport.bin.002 (dans @/) ne correspond pas à la liste de la série : il est d'une autre "
         "série, ou il a été abîmé ou modifié.\nRien n'a été recollé.",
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
        {"an older set without a list, its end confirmed", {}, false, true, "",
         "Recollage terminé : #/rapport.bin n'a pas pu être vérifié, la série n'a pas de liste de sommes.", IDYES},
        {"an older set without a list, its end not confirmed", {}, false, true, "", "Recollage annulé.", IDNO},
        {"a list cut in its last line (a split killed while writing it)",
         [](const std::string& dir) {
             const std::string list = ReadFile(dir + "/rapport.bin.sha256");
             WriteFile(dir + "/rapport.bin.sha256", list.substr(0, list.size() - 20));
         },
         true, true,
         "La liste de sommes « @/rapport.bin.sha256 » est coupée au milieu d'une ligne : fin de série interrompue "
         "(le découpage a été arrêté pendant qu'il l'écrivait), la série ne peut pas être vérifiée.\nRien n'a été "
         "recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"a FIFO in a piece's place",
         [](const std::string& dir) {
             std::filesystem::remove(dir + "/" + Piece(kSourceName, 2));
             ::mkfifo((dir + "/" + Piece(kSourceName, 2)).c_str(), 0600);
         },
         true, true,
         "Le morceau rapport.bin.002 (dans @/) n'est pas un fichier ordinaire (un tube, un périphérique ou un lien "
         "spécial porte son nom) : il n'a pas été lu.\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"a store whose connection is gone",
         [](const std::string&) { callgate::FailNextOpen("/" + Piece(kSourceName, 2), ENOTCONN); },
         true, true,
         "Le morceau rapport.bin.002 (dans @/) ne peut pas être lu : le stockage ne répond plus : sa connexion a été "
         "coupée (l'ouverture de « @/rapport.bin.002 »).\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"too many files open",
         [](const std::string&) { callgate::FailNextOpen("/" + Piece(kSourceName, 2), EMFILE); },
         true, true,
         "Le morceau rapport.bin.002 (dans @/) ne peut pas être lu : le programme a trop de fichiers ouverts "
         "(l'ouverture de « @/rapport.bin.002 »).\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"an errno without words of its own",
         [](const std::string&) { callgate::FailNextOpen("/" + Piece(kSourceName, 2), ENOLINK); },
         true, true,
         "Le morceau rapport.bin.002 (dans @/) ne peut pas être lu : erreur du système n°" + std::to_string(ENOLINK) +
             " (l'ouverture de « @/rapport.bin.002 »).\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        // The joined file's write-back refused: the join writes nothing else that is flushed
        // chunk by chunk, whatever name the unfinished file has.
        {"a destination store whose connection is gone while the file is written",
         [](const std::string&) { callgate::FailNext(callgate::Call::FlushRange, "", ENOTCONN); },
         true, true,
         "L'écriture du fichier recollé dans « #/ » a échoué : le stockage ne répond plus : sa connexion a été "
         "coupée.\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"a destination write-back failing with an errno without words of its own",
         [](const std::string&) { callgate::FailNext(callgate::Call::FlushRange, "", ENOLINK); },
         true, true,
         "L'écriture du fichier recollé dans « #/ » a échoué : erreur du système n°" + std::to_string(ENOLINK) +
             ".\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        // This folder keeps letter case: a name in another case is another file.
        {"a twin of a piece in another letter case, another set's",
         [](const std::string& dir) { WriteFile(dir + "/RAPPORT.BIN.002", RandomBytes(9'000, 70)); }, true, true, "",
         "Recollage terminé : #/rapport.bin est vérifié."},
        {"pieces upper-cased by a copy from a FAT disk, proven by the list",
         [](const std::string& dir) {
             for (int n = 2; n <= 5; ++n)
                 std::filesystem::rename(dir + "/" + Piece(kSourceName, n), dir + "/" + Piece("RAPPORT.BIN", n));
         },
         true, true, "", "Recollage terminé : #/rapport.bin est vérifié."},
        {"a piece in another letter case and no list to prove it",
         [](const std::string& dir) {
             std::filesystem::rename(dir + "/" + Piece(kSourceName, 3), dir + "/" + Piece("Rapport.Bin", 3));
         },
         false, true, "Le morceau rapport.bin.003 manque dans « @/ » : la série est incomplète.\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
        {"two spellings of a piece in other letter cases",
         [](const std::string& dir) {
             const std::string own = dir + "/" + Piece(kSourceName, 3);
             std::filesystem::copy_file(own, dir + "/" + Piece("Rapport.Bin", 3));
             std::filesystem::rename(own, dir + "/" + Piece("RAPPORT.BIN", 3));
         },
         true, true, "Le morceau rapport.bin.003 manque dans « @/ » : la série est incomplète.\nRien n'a été recollé.",
         "Recollage impossible : aucun fichier n'a été créé."},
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
        if (c.answer != 0) boxes.Expect(NoListQuestion(5, false, c.answer));
        if (!c.refusal.empty()) boxes.Expect(JoinRefused(fill(c.refusal)));
        Join(dir + "/" + Piece(kSourceName, 1), out);
        ASSERT_TRUE(WaitForJoin());
        EXPECT_TRUE(boxes.Done());
        EXPECT_EQ(Status(), fill(c.status));
        if (c.refusal.empty() && c.answer != IDNO) {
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
    ExpectJoined(out, source);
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
        // Enter answers Non.
        boxes.Expect({"Recollage", question, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL, answer});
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

// F1 in either window opens the user's guide with the desktop's viewer; a guide that is
// not there is said so.
TEST_F(JoinOnDisks, F1OpensTheGuideFromEitherWindow) {
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    Form1->Show();
    FenRecoller->Show();
    struct Restore {
        AnsiString file = Application->HelpFile;
        ~Restore() {
            Application->HelpFile = file;
            SetShellHook({});
        }
    } restore;
    Application->HelpFile = "/usr/share/doc/morcelor/guide-utilisateur.html";
    std::vector<std::string> opened;
    int answer = 42;
    SetShellHook([&](HWND, const std::string& op, const std::string& file, const std::string&, const std::string&,
                     int) -> std::optional<int> {
        opened.push_back(op + " " + file);
        return answer;
    });
    QTest::keyClick(Form1->Edit1->Widget(), Qt::Key_F1);
    QTest::keyClick(FenRecoller->Edit2->Widget(), Qt::Key_F1);
    EXPECT_EQ(opened, std::vector<std::string>(2, "open /usr/share/doc/morcelor/guide-utilisateur.html"));
    answer = 2;
    BoxScript boxes;
    boxes.Expect({"Le Morcelor",
                  "Le guide de l'utilisateur n'a pas pu être ouvert : « /usr/share/doc/morcelor/guide-utilisateur.html "
                  "» est introuvable.",
                  MB_OK | MB_ICONWARNING, IDOK});
    QTest::keyClick(FenRecoller->Edit1->Widget(), Qt::Key_F1);
    EXPECT_TRUE(boxes.Done());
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


// ---------------------------------------------------------------- what the split wrote, joined back

std::string Upper(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// A split onto ram disks in drive a:, then the join of what it wrote, from its first disk and
// from its last, each disk given when asked for.
struct Layout {
    const char* name;
    std::vector<std::string> diskSizes;
    std::size_t sourceSize;
    rlim_t cap = 0;                 // a file system cap on each piece, while the split runs
    bool endOnItsOwnDisk = false;   // the last disk has no room for the count file and the list
    // An older, longer set of the same name on the disks before the split: its pieces 2 and 3
    // on disk 1, its count file (and its list) on disk 2.
    bool olderSet = false;
    bool olderSetList = false;
    // On the way to the join: every name upper-cased, or the count file or the list lost.
    bool upperCased = false;
    bool countLost = false;
    bool listLost = false;
};
std::ostream& operator<<(std::ostream& out, const Layout& l) { return out << l.name; }

const Layout kLayouts[] = {
    {"OnePiecePerDisk", {"64k", "64k", "64k"}, 150'000},
    {"SeveralCappedPiecesPerDisk", {"256k", "256k"}, 300'000, 60'000},
    {"CountAndListOnADiskOfTheirOwn", {"4k", "4k", "4k", "8k"}, 10'240, 0, true},
    {"DisksOfAnOlderSetWithAList", {"64k", "64k"}, 100'000, 0, false, true, true},
    {"DisksOfAnOlderSetWithoutAList", {"64k", "64k"}, 100'000, 0, false, true, false},
    {"NamesUpperCasedOnTheWay", {"64k", "64k"}, 100'000, 0, false, false, false, true},
    {"CountFileLost", {"64k", "64k"}, 100'000, 0, false, false, false, false, true},
    {"ListLost", {"64k", "64k"}, 100'000, 0, false, false, false, false, false, true},
};

class SplitThenJoin : public JoinOnDisks, public ::testing::WithParamInterface<Layout> {
protected:
    // The disk that holds piece n, and the one that holds the set's end.
    std::vector<int> pieceDisk;
    int endDisk = -1;

    void FindLayout(const std::string& base) {
        for (int n = 1;; ++n) {
            int found = -1;
            for (int i = 0; i < static_cast<int>(GetParam().diskSizes.size()); ++i)
                if (std::filesystem::exists(disks.PathOn(i, PieceFileName(n, base)))) found = i;
            if (found < 0) break;
            pieceDisk.push_back(found);
        }
        for (int i = 0; i < static_cast<int>(GetParam().diskSizes.size()); ++i)
            for (const std::string& name : disks.Files(i))
                if (SameNameAnyCase(name, base + ".mcl") || SameNameAnyCase(name, base + ".sha256")) endDisk = i;
    }

    // Joins from the disk that holds piece 1, or from the one that holds the set's end,
    // each disk inserted when its piece is asked for.
    void JoinFrom(bool fromLast, const std::string& base, const std::string& chosenEnd, const std::string& out) {
        const int pieces = static_cast<int>(pieceDisk.size());
        BoxScript boxes;
        int current = fromLast ? endDisk : pieceDisk[0];
        bool known = fromLast || current == endDisk;
        for (int n = fromLast ? 1 : 2; n <= pieces; ++n) {
            const int d = pieceDisk[static_cast<std::size_t>(n - 1)];
            if (d == current) continue;
            boxes.Expect(DiskAskedOf(base, n, known, [this, d] { disks.Insert(d); }));
            current = d;
            known = known || d == endDisk;
        }
        if (!known) boxes.Expect(DiskAskedOf(base, pieces + 1, false, [this] { disks.Insert(endDisk); }));
        // Without a list, the count file ends the set once the user says it does.
        if (GetParam().listLost) boxes.Expect(NoListQuestion(pieces, true, IDYES));
        ASSERT_TRUE(disks.Insert(fromLast ? endDisk : pieceDisk[0]));
        Join("a:\\" + (fromLast ? chosenEnd : PieceFileName(1, base)), out);
        ASSERT_TRUE(WaitForJoin());
        EXPECT_TRUE(boxes.Done()) << (fromLast ? "from the last disk" : "from the first disk");
    }

    static BoxScript::Box DiskAskedOf(const std::string& base, int n, bool countKnown, std::function<void()> action) {
        return {"Recollage",
                "Insérer le disque qui porte " + PieceFileName(n, base) +
                    (countKnown ? std::string() : " (ou, s'il n'y en a plus, celui qui porte " + base + ".mcl)") +
                    " dans a:\\",
                MB_OKCANCEL | MB_ICONINFORMATION | MB_TASKMODAL, IDOK, std::move(action)};
    }
};

TEST_P(SplitThenJoin, JoinsBitForBitFromTheFirstDiskAndFromTheLast) {
    const Layout& l = GetParam();
    for (const std::string& size : l.diskSizes) disks.AddRamDisk(size);
    const int diskCount = static_cast<int>(l.diskSizes.size());
    if (l.olderSet) {
        ASSERT_TRUE(WriteFile(disks.PathOn(0, PieceFileName(2)), RandomBytes(5'000, 40)));
        ASSERT_TRUE(WriteFile(disks.PathOn(0, PieceFileName(3)), RandomBytes(5'000, 41)));
        ASSERT_TRUE(WriteFile(disks.PathOn(1, CountFileName()), CountBytes(3)));
        if (l.olderSetList) {
            ASSERT_TRUE(WriteFile(disks.PathOn(1, ListFileName()), std::string(64, 'a') + "  " + PieceFileName(1) + "\n"));
        }
    }
    OpenWindows();
    const std::string source = RandomBytes(l.sourceSize, 42);
    const std::string path = MakeSource(source);
    {
        BoxScript boxes;
        const int prompted = l.endOnItsOwnDisk ? diskCount - 1 : diskCount;
        for (int n = 1; n <= prompted; ++n) boxes.Expect(Prompt(n, [this, n] { disks.Insert(n - 1); }));
        if (l.endOnItsOwnDisk)
            boxes.Expect(AskDiskForSetEnd(0, diskCount, IDOK, [this, diskCount] { disks.Insert(diskCount - 1); }));
        std::unique_ptr<FileSizeCap> cap;
        if (l.cap > 0) {
            cap = std::make_unique<FileSizeCap>(l.cap);
            ASSERT_TRUE(cap->Ok());
        }
        Split(path);
        ASSERT_TRUE(WaitForEnd());
        EXPECT_TRUE(boxes.Done());
    }
    // An older set's files are gone from the disks that took the new set's pieces.
    if (l.olderSet) {
        EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
        EXPECT_EQ(disks.Files(1), PieceFiles(2, true));
    }
    std::string base = kSourceName;
    if (l.upperCased) {
        base = Upper(kSourceName);
        for (int i = 0; i < diskCount; ++i)
            for (const std::string& name : disks.Files(i))
                std::filesystem::rename(disks.PathOn(i, name), disks.PathOn(i, Upper(name)));
    }
    FindLayout(base);
    ASSERT_GE(endDisk, 0);
    ASSERT_FALSE(pieceDisk.empty());
    const std::string ext = l.upperCased ? ".MCL" : ".mcl", listExt = l.upperCased ? ".SHA256" : ".sha256";
    if (l.countLost) std::filesystem::remove(disks.PathOn(endDisk, base + ext));
    if (l.listLost) std::filesystem::remove(disks.PathOn(endDisk, base + listExt));
    const std::string chosenEnd = base + (l.countLost ? listExt : ext);
    OpenJoinWindow();
    for (const bool fromLast : {false, true}) {
        const std::string out = Folder(fromLast ? "depuis-le-dernier" : "depuis-le-premier");
        JoinFrom(fromLast, base, chosenEnd, out);
        ExpectSameBytes(ReadFile(out + "/" + base), source);
        EXPECT_EQ(FilesIn(out), std::vector<std::string>{base});
        EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + base +
                                (l.listLost ? " n'a pas pu être vérifié, la série n'a pas de liste de sommes."
                                            : " est vérifié."));
    }
}

INSTANTIATE_TEST_SUITE_P(Join, SplitThenJoin, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// Three disks of a set, and between them the last disk of an older, longer set of the same
// name: its list matches none of the pieces read, so the disk is not taken and the right
// one is asked for.
TEST_F(JoinOnDisks, AnOlderSetsLastDiskInTheMiddleIsNotTaken) {
    for (int i = 0; i < 6; ++i) disks.AddRamDisk("64k");
    OpenWindows();
    const std::string older = RandomBytes(150'000, 50), newer = RandomBytes(150'000, 51);
    for (const auto& [bytes, first] : {std::pair{&older, 0}, std::pair{&newer, 3}}) {
        const std::string path = MakeSource(*bytes);
        BoxScript boxes;
        for (int n = 1; n <= 3; ++n) boxes.Expect(Prompt(n, [this, n, first = first] { disks.Insert(first + n - 1); }));
        Split(path);
        ASSERT_TRUE(WaitForEnd());
        ASSERT_TRUE(boxes.Done());
    }
    OpenJoinWindow();
    const std::string out = Folder("recolle");
    BoxScript boxes;
    boxes.Expect(DiskAsked(PieceFileName(2), [this] { disks.Insert(4); }, false, false));
    boxes.Expect(DiskAsked(PieceFileName(3), [this] { disks.Insert(2); }, false, false));
    boxes.Expect(DiskAsked(PieceFileName(3), [this] { disks.Insert(5); }, false, false,
                           "Le disque de a:\\ porte la liste d'une autre série de rapport.bin : elle ne correspond à "
                           "aucun des morceaux déjà lus, il n'a pas été pris.\n"));
    ASSERT_TRUE(disks.Insert(3));
    Join("a:\\" + PieceFileName(1), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    ExpectJoined(out, newer);
}

// Names the join may use in the destination, each taken beforehand by a file, a link to a
// file elsewhere or a second name of a file elsewhere: none is written through, and the
// final name is replaced only as itself, once the user agrees.
TEST_F(JoinOnDisks, NamesTakenInTheDestinationAreNeverWrittenThrough) {
    const std::string source = RandomBytes(50'000, 60);
    const std::string dir = FolderSetOf(source, 20'000);
    for (const std::string taken : {"file", "symlink", "hardlink"}) {
        const std::string out = Folder("out-" + taken);
        const std::string elsewhere = Folder("ailleurs-" + taken) + "/garde";
        ASSERT_TRUE(WriteFile(elsewhere, "à garder"));
        // The old fixed name of the join's temporary file, and the final name.
        for (const std::string& name : {"." + kSourceName + ".recollage", kSourceName}) {
            const std::string at = out + "/" + name;
            if (taken == "file") ASSERT_TRUE(WriteFile(at, "à garder"));
            else if (taken == "symlink") std::filesystem::create_symlink(elsewhere, at);
            else std::filesystem::create_hard_link(elsewhere, at);
        }
        BoxScript boxes;
        boxes.Expect({"Recollage",
                      "Le fichier « " + out + "/" + kSourceName +
                          " » existe déjà.\nVoulez-vous le remplacer par le fichier recollé ?",
                      MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL, IDYES});
        Join(dir + "/" + CountFileName(), out);
        ASSERT_TRUE(WaitForJoin());
        EXPECT_TRUE(boxes.Done()) << taken;
        ExpectSameBytes(ReadFile(out + "/" + kSourceName), source);
        EXPECT_EQ(ReadFile(elsewhere), "à garder") << taken;
        const std::string oldTemporary = out + "/." + kSourceName + ".recollage";
        EXPECT_TRUE(std::filesystem::is_symlink(oldTemporary) || ReadFile(oldTemporary) == "à garder") << taken;
        EXPECT_FALSE(std::filesystem::is_symlink(out + "/" + kSourceName)) << taken;
        EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + kSourceName + " est vérifié.");
    }
}

// The rebuilt file is the user's alone until it is proven, then takes the mode a new file
// gets (from the umask), whatever the pieces' mode; a file replaced keeps its own.
TEST_F(JoinOnDisks, TheRebuiltFileGetsTheModeOfANewFileOrOfTheOneItReplaces) {
    const std::string source = RandomBytes(50'000, 61);
    const std::string dir = FolderSetOf(source, 20'000);
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const mode_t old = ::umask(027);
    struct Restore {
        mode_t mask;
        ~Restore() { ::umask(mask); }
    } restore{old};
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    const std::string fresh = Folder("neuf");
    Join(dir + "/" + CountFileName(), fresh);
    ASSERT_TRUE(WaitForJoin());
    ExpectSameBytes(ReadFile(fresh + "/" + kSourceName), source);
    EXPECT_EQ(modeOf(fresh + "/" + kSourceName), 0640u);

    const std::string replaced = Folder("remplace");
    ASSERT_TRUE(WriteFile(replaced + "/" + kSourceName, "ancien"));
    ::chmod((replaced + "/" + kSourceName).c_str(), 0604);
    BoxScript boxes;
    boxes.Expect({"Recollage",
                  "Le fichier « " + replaced + "/" + kSourceName +
                      " » existe déjà.\nVoulez-vous le remplacer par le fichier recollé ?",
                  MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL, IDYES});
    Join(dir + "/" + CountFileName(), replaced);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    ExpectSameBytes(ReadFile(replaced + "/" + kSourceName), source);
    EXPECT_EQ(modeOf(replaced + "/" + kSourceName), 0604u);
}

// "Stoppe" once the file has its name (the worker held in the flush of its folder): the
// status says the file was rebuilt, and it is there, whole.
TEST_F(JoinOnDisks, AStopOnceTheFileHasItsNameSaysItWasRebuilt) {
    const std::string source = RandomBytes(50'000, 66);
    const std::string dir = FolderSetOf(source, 20'000);
    const std::string out = Folder("sortie");
    struct GateOpenedAtExit {
        ~GateOpenedAtExit() { callgate::Open(); }
    } gate;
    callgate::Arm(callgate::Call::Fsync, "/sortie");
    BoxScript boxes;
    boxes.Expect({"Stoppe le recollage", "Voulez-vous vraiment arrêter le recollage ?", MB_YESNO | MB_ICONQUESTION,
                  IDYES});
    Join(dir + "/" + CountFileName(), out);
    ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); }));
    FenRecoller->BitBtn4->Click();
    callgate::Open();
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    ExpectJoined(out, source);
}

// A list that lost its name's ending on the way still names its set: joined from it.
TEST_F(JoinOnDisks, AListWithAnotherNameStillJoinsItsSet) {
    const std::string source = RandomBytes(50'000, 65);
    const std::string dir = FolderSetOf(source, 20'000);
    std::filesystem::rename(dir + "/" + ListFileName(), dir + "/liste recue");
    std::filesystem::remove(dir + "/" + CountFileName());
    const std::string out = Folder("out");
    Join(dir + "/liste recue", out);
    ASSERT_TRUE(WaitForJoin());
    ExpectJoined(out, source);
}

// A file that a killed join left under a hidden name (where the file system has no nameless
// files) goes with the next join into that folder, and the user is told.
TEST_F(JoinOnDisks, AKilledJoinsLeftoverGoesWithTheNextJoin) {
    const std::string source = RandomBytes(30'000, 62);
    const std::string dir = FolderSetOf(source, 20'000);
    const std::string out = Folder("out");
    ASSERT_TRUE(WriteFile(out + "/.morcelor-k1ll3d00.tmp", RandomBytes(10'000, 63)));
    ASSERT_TRUE(WriteFile(out + "/autre.tmp", "à garder"));
    Join(dir + "/" + CountFileName(), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"autre.tmp", kSourceName}));
    EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + kSourceName + " est vérifié. Le fichier temporaire d'un "
                        "recollage interrompu a été effacé de " + out + "/.");
}

// A set in a folder whose path is longer than any fixed buffer, and names from 245 bytes to
// the longest a disk takes: joined whole, never looked for in a folder cut short.
TEST_F(JoinOnDisks, LongFolderPathsAndLongNames) {
    disks.AddRamDisk("64k");
    OpenWindowsOnDirectory();
    OpenJoinWindow();
    std::string deep = disks.Base();
    for (int i = 0; i < 3; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    ASSERT_GT(deep.size(), 255u);
    const std::string source = RandomBytes(30'000, 64);
    WriteSet(deep, source, 20'000);
    const std::string out = deep + "/sortie";
    Join(deep + "/" + CountFileName(), out);
    ASSERT_TRUE(WaitForJoin());
    ExpectJoined(out, source);
    // Nothing made where a path cut at 255 bytes would lead.
    EXPECT_EQ(FilesIn(disks.Base() + "/" + std::string(100, 'a') + "/" + std::string(100, 'b')),
              std::vector<std::string>{std::string(100, 'c')});
}

}  // namespace

namespace {

// Sources whose names come near the longest a disk takes, split onto a folder drive and
// joined back: with a list while its name fits, without one (unchecked) past that, and
// refused by the disk when not even a piece's name fits.
class LongNames : public JoinOnDisks, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongNames, SplitAndJoinAsFarAsTheNamesFit) {
    const std::size_t length = GetParam();
    disks.AddRamDisk("256k");
    OpenWindows();
    const std::string name = std::string(length - 4, 'n') + ".bin";
    const std::string source = RandomBytes(20'000, static_cast<unsigned>(length));
    const std::string path = disks.Base() + "/" + name;
    ASSERT_TRUE(WriteFile(path, source));
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    const bool pieceFits = length + 4 <= 255;
    if (!pieceFits)
        boxes.Expect({"Le Morcelor", "", MB_OK | MB_ICONSTOP, IDOK, {},
                      [](const std::string& text) { return text.find("refuse le nom de fichier") != std::string::npos; }});
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    if (!pieceFits) {
        EXPECT_EQ(disks.Files(0), std::vector<std::string>{});
        return;
    }
    const bool listFits = length + 7 <= 255;
    EXPECT_EQ(::access(disks.PathOn(0, name + ".sha256").c_str(), F_OK) == 0, listFits);
    OpenJoinWindow();
    const std::string out = Folder("out");
    Join("a:\\" + name + ".001", out);
    ASSERT_TRUE(WaitForJoin());
    ExpectSameBytes(ReadFile(out + "/" + name), source);
    EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + name +
                            (listFits ? " est vérifié." : " n'a pas pu être vérifié, la série n'a pas de liste de sommes."));
}

INSTANTIATE_TEST_SUITE_P(Join, LongNames, ::testing::Values(245, 248, 249, 251, 252, 255));
// A split stopped with a name that leaves no room for a list writes no count file: the
// count alone would make its first pieces pass for the whole file.
TEST_F(JoinOnDisks, AStoppedSetWithoutRoomForAListLeavesNoCountFile) {
    disks.AddRamDisk("64k");
    disks.AddRamDisk("64k");
    OpenWindows();
    const std::string name = std::string(245, 'n') + ".bin";
    const std::string path = disks.Base() + "/" + name;
    ASSERT_TRUE(WriteFile(path, RandomBytes(100'000, 67)));
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [] { Form1->BitBtn4->Click(); })).Expect(StopQuestion(IDYES));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{name + ".001"});
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), StoppedStatus(1, 1, 0));
}


// An ext2 floppy keeps letter case: names that differ from the set's only by case are
// other files, perhaps another set's, and a split of rapport.bin leaves them. Only the
// older piece under the set's own name above the disk's first goes.
TEST_F(JoinOnDisks, ASplitLeavesNamesThatDifferOnlyByLetterCase) {
    disks.AddFloppy();
    const std::vector<std::string> others{"RAPPORT.BIN.002", "RAPPORT.BIN.003", "Rapport.Bin.004"};
    for (const std::string& name : others) ASSERT_TRUE(WriteFile(disks.PathOn(0, name), RandomBytes(1'000, 71)));
    ASSERT_TRUE(WriteFile(disks.PathOn(0, PieceFileName(9)), RandomBytes(1'000, 72)));
    OpenWindows();
    const std::string source = RandomBytes(20'000, 73);
    const std::string path = MakeSource(source);
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    std::vector<std::string> expected = others;
    for (const std::string& name : PieceFiles(1, true)) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(disks.Files(0), expected);
    ExpectSameBytes(ReadFile(disks.PathOn(0, PieceFileName(1))), source);
}

// A source on the disk in the drive, reached through a bind mount of it: the same device,
// refused as the disk's own path is.
TEST_F(JoinOnDisks, ASplitsSourceOnTheDriveThroughABindMountIsRefused) {
    disks.AddRamDisk("256k");
    OpenWindows();
    ASSERT_TRUE(WriteFile(disks.DriveDir() + "/" + kSourceName, RandomBytes(10'000, 74)));
    const std::string bound = Folder("lie");
    ASSERT_EQ(::mount(disks.DriveDir().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unbind {
        std::string dir;
        ~Unbind() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unbind{bound};
    const std::string path = bound + "/" + kSourceName;
    BoxScript boxes;
    boxes.Expect({"Le Morcelor",
                  "Le fichier « " + path + " » est sur le disque de a:\\ : ce disque ne pourrait pas être changé "
                  "pendant le découpage.\nCopiez d'abord le fichier sur un autre disque, puis recommencez.",
                  MB_OK | MB_ICONSTOP, IDOK});
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{kSourceName});
}

// Disk 1 holds the new set's first piece; disk 2 an older set's second piece and its count
// of 2, without a list; disk 3 the new set's last pieces, count and list. The count alone
// ends nothing without the user's word; the list, once given, rules: the older piece is
// named and asked for again, and the file is the new set's, proven.
TEST_F(JoinOnDisks, ACountFileAloneNeverEndsASetMadeOfTwo) {
    for (int i = 0; i < 3; ++i) disks.AddRamDisk("256k");
    const std::string staging = Folder("nouvelle"), old = Folder("ancienne");
    const std::string newer = RandomBytes(150'000, 80);
    WriteSet(staging, newer, 50'000);
    WriteSet(old, RandomBytes(100'000, 81), 50'000, false);
    std::filesystem::copy_file(staging + "/" + PieceFileName(1), disks.PathOn(0, PieceFileName(1)));
    std::filesystem::copy_file(old + "/" + PieceFileName(2), disks.PathOn(1, PieceFileName(2)));
    std::filesystem::copy_file(old + "/" + CountFileName(), disks.PathOn(1, CountFileName()));
    for (const std::string& name : {PieceFileName(2), PieceFileName(3), CountFileName(), ListFileName()})
        std::filesystem::copy_file(staging + "/" + name, disks.PathOn(2, name));
    OpenWindows();
    OpenJoinWindow();
    const std::string out = Folder("recolle");
    BoxScript boxes;
    boxes.Expect(DiskAsked(PieceFileName(2), [this] { disks.Insert(1); }, false, false));
    boxes.Expect(NoListQuestion(2, true, IDNO));
    boxes.Expect({"Recollage", "Insérer le disque qui porte rapport.bin.sha256 dans a:\\",
                  MB_OKCANCEL | MB_ICONINFORMATION | MB_TASKMODAL, IDOK, [this] { disks.Insert(2); }});
    // Disk 3 holds the right piece 2: OK without a swap.
    boxes.Expect(DiskAsked(PieceFileName(2), {}, false, true,
                           "Le morceau rapport.bin.002 (disque n°2) ne correspond pas à la liste de la série : il est "
                           "d'une autre série, ou il a été abîmé ou modifié.\n"));
    Join("a:\\" + PieceFileName(1), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    ExpectJoined(out, newer);
}

// What the join says on a drive: a destination on the disk it reads is refused before
// anything is made there; an empty drive is told as one, not as a wrong disk; and after a
// wrong piece found late, the prompt asks for that piece, not for the one it waited for.
TEST_F(JoinOnDisks, TheJoinsWordsOnADrive) {
    for (int i = 0; i < 4; ++i) disks.AddRamDisk("64k");
    const std::string staging = Folder("nouvelle"), old = Folder("ancienne");
    const std::string newer = RandomBytes(60'000, 82);
    WriteSet(staging, newer, 20'000);
    WriteSet(old, RandomBytes(40'000, 83), 20'000, false);
    std::filesystem::copy_file(staging + "/" + PieceFileName(1), disks.PathOn(0, PieceFileName(1)));
    std::filesystem::copy_file(old + "/" + PieceFileName(2), disks.PathOn(1, PieceFileName(2)));
    for (const std::string& name : {PieceFileName(3), CountFileName(), ListFileName()})
        std::filesystem::copy_file(staging + "/" + name, disks.PathOn(2, name));
    std::filesystem::copy_file(staging + "/" + PieceFileName(2), disks.PathOn(3, PieceFileName(2)));
    OpenWindows();
    OpenJoinWindow();
    {
        BoxScript boxes;
        boxes.Expect(JoinRefused("Le dossier de destination « " + disks.DriveDir() + "/sortie/ » est sur le disque de "
                                 "a:\\, dont les morceaux sont lus : choisissez un dossier sur un autre disque.\n"
                                 "Rien n'a été recollé."));
        Join("a:\\" + PieceFileName(1), disks.DriveDir() + "/sortie");
        ASSERT_TRUE(WaitForJoin());
        EXPECT_TRUE(boxes.Done());
        EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
    }
    const std::string out = Folder("recolle");
    BoxScript boxes;
    boxes.Expect(DiskAsked(PieceFileName(2), [this] { disks.Insert(1); }, false, false));
    boxes.Expect(DiskAsked(PieceFileName(3), [this] { disks.Eject(); }, false, false));
    boxes.Expect(DiskAsked(PieceFileName(3), [this] { disks.Insert(2); }, false, false,
                           "Aucun disque n'est prêt dans a:\\.\n"));
    boxes.Expect(DiskAsked(PieceFileName(2), [this] { disks.Insert(3); }, false, true,
                           "Le morceau rapport.bin.002 (disque n°2) ne correspond pas à la liste de la série : il est "
                           "d'une autre série, ou il a été abîmé ou modifié.\n"));
    boxes.Expect(DiskAsked(PieceFileName(3), [this] { disks.Insert(2); }));
    Join("a:\\" + PieceFileName(1), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_TRUE(boxes.Done());
    ExpectJoined(out, newer);
}

// Where the file system has no nameless files, a join's file has a hidden name: a second
// join into the same folder removes a killed join's leftover, never the file of a join
// still under way, which then takes its name.
TEST_F(JoinOnDisks, TwoJoinsIntoAFolderWithoutNamelessFiles) {
    const std::string source = RandomBytes(30'000, 84);
    const std::string dir = FolderSetOf(source, 20'000);
    const std::string out = Folder("out");
    struct Nameless {
        Nameless() { callgate::RefuseNamelessFiles(true); }
        ~Nameless() { callgate::RefuseNamelessFiles(false); }
    } nameless;
    AnsiString live;
    const int first = FileCreateUnnamed(out, live);
    ASSERT_GE(first, 0);
    ASSERT_FALSE(live.empty());
    ASSERT_TRUE(WriteFile(out + "/.morcelor-k1ll3d00.tmp", RandomBytes(10'000, 85)));
    Join(dir + "/" + CountFileName(), out);
    ASSERT_TRUE(WaitForJoin());
    EXPECT_EQ(Status(), "Recollage terminé : " + out + "/" + kSourceName + " est vérifié. Le fichier temporaire d'un "
                        "recollage interrompu a été effacé de " + out + "/.");
    ExpectSameBytes(ReadFile(out + "/" + kSourceName), source);
    ASSERT_TRUE(std::filesystem::exists(std::string(live)));
    EXPECT_TRUE(FileNameUnnamed(first, live, out + "/premier", 0644, false));
    FileClose(first);
    EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"premier", kSourceName}));
}


// A set whose count file is gone is joined from its list alone, and a count without a list
// never gives a file shorter than its pieces.
TEST(SetModel, ReadingTheSetsFiles) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    // Names read in any letter case; the list of a whole set knows how many pieces it has.
    const auto list = ParseSetList(a + "  RAPPORT.DOC.001\n" + b + "  rapport.doc.002\n" + c + "  Rapport.Doc\n",
                                   "rapport.doc");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(), 2);
    EXPECT_EQ(list->Pieces.at(1), a);
    EXPECT_EQ(list->Whole, c);
    // A stopped set's list, a list with a gap, a line of another file.
    EXPECT_FALSE(ParseSetList(a + "  rapport.doc.001\n", "rapport.doc")->Count());
    EXPECT_FALSE(ParseSetList(a + "  rapport.doc.002\n" + c + "  rapport.doc\n", "rapport.doc")->Count());
    EXPECT_FALSE(ParseSetList(a + "  autre.doc.001\n", "rapport.doc"));
    struct Case { const char* name; int number; };
    for (const Case& k : std::vector<Case>{{"rapport.doc.001", 1}, {"RAPPORT.DOC.012", 12}, {"rapport.doc.1000", 1000},
                                           {"rapport.doc.0001", 0}, {"rapport.doc.01", 0}, {"rapport.doc.mcl", 0},
                                           {"rapport.docx.001", 0}, {"rapport.doc.1234567", 0}})
        EXPECT_EQ(PieceNumberOf(k.name, "rapport.doc"), k.number) << k.name;
    EXPECT_EQ(CountOf(CountFileBytes(70000)), 70000);
    EXPECT_FALSE(CountOf(std::string("\x40\x42\x0f\x00", 4)));   // a million: seven digits
    EXPECT_FALSE(CountOf("\x01\x00\x00"));
    // A folder path longer than any fixed buffer keeps every byte.
    const std::string deep = "/" + std::string(300, 'd') + "/";
    EXPECT_EQ(SetNameOf(deep + "RAPPORT.DOC.MCL").Folder, deep);
    EXPECT_EQ(SetNameOf(deep + "RAPPORT.DOC.MCL").BaseName, "RAPPORT.DOC");
    EXPECT_EQ(SetNameOf("a:\\back\\slash.001").BaseName, "back\\slash");
    // Another program's list of other volumes is no set's; ours is, whatever its own name.
    EXPECT_EQ(SetOfListText(a + "  archive.7z.001\n" + b + "  archive.7z.002\n"), "archive.7z");
    EXPECT_EQ(SetOfListText(a + "  archive.7z.001\n" + b + "  archive.7z.003\n"), "");
    EXPECT_EQ(SetOfListText(a + "  photo.jpg\n" + b + "  notes.txt\n"), "");
}

}  // namespace
