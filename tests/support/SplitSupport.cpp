/*
 * Supplies the split tests with expected values, file checks and a fixture that drives the real
 * window. The first helpers spell out each message box, status text and file name in full, so a
 * changed word in the program fails a test. The next ones read pieces, count file and checksum
 * list back from the disks through Volumes and compare them with what was split. WindowWatch
 * records what the window shows, and SplitOnDisks opens the windows, starts a split, waits for its
 * worker thread and cleans up even after a failed test.
 */
#include "SplitSupport.h"

#include "LoopDrive.h"

#include "MorcelFN.h"
#include "MorcelT.h"

// Whether a worker thread still runs: a test ends only once its worker is gone.
#include <runtime/GuiThread.h>

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>
#include <platform/Forms.h>
#include <forms/TestHooks.h>

#include <QProgressBar>
#include <QStatusBar>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

using namespace storage;

// The number is padded to at least three digits and never cut: 7 gives ".007" and 1000 gives
// ".1000". Sixteen bytes hold the dot, the longest int and the final null.
std::string PieceFileName(int n, const std::string& base) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", n);
    return base + suffix;
}

std::string CountFileName() { return kSourceName + ".mcl"; }
std::string ListFileName() { return kSourceName + ".sha256"; }

std::vector<std::string> PieceFiles(int n, bool withCount) {
    std::vector<std::string> names{PieceFileName(n)};
    if (withCount) {
        names.push_back(CountFileName());
        names.push_back(ListFileName());
    }
    // Sorted because FilesIn() sorts too, so the two lists compare directly; here the order is
    // .001, .mcl, .sha256.
    std::sort(names.begin(), names.end());
    return names;
}

BoxScript::Box Prompt(int n, std::function<void()> action) {
    return {"Découpage", "Insérer la disquette n°" + std::to_string(n) + " dans a:\\", MB_OKCANCEL | MB_TASKMODAL, IDOK,
            std::move(action)};
}

BoxScript::Box DiskProblem(const std::string& why) {
    return {"Découpage", why, MB_OK | MB_ICONWARNING | MB_TASKMODAL, IDOK};
}

BoxScript::Box StopQuestion(int answer, std::function<void()> action) {
    return {"Stoppe le découpage", "Voulez-vous vraiment tout arreter ?", MB_YESNO | MB_ICONQUESTION, answer,
            std::move(action)};
}

namespace {

// With `last` at 0 the sentence is left out, so the same box text serves a whole set and a stop
// before the first disk was finished.
std::string StoppedAfter(int last) {
    return last > 0 ? "Le découpage s'arrête après la disquette n°" + std::to_string(last) + ".\n" : std::string();
}

}  // namespace

BoxScript::Box OfferDiskInDrive(int last, int next, int answer, std::function<void()> action) {
    return {"Le Morcelor",
            StoppedAfter(last) +
                "Le fichier de compte et la liste vont être écrits sur le disque qui est dans a:\\, qui devient la "
                "disquette n°" + std::to_string(next) + ".\nChoisissez OK, ou Annuler pour ne pas les écrire.",
            MB_OKCANCEL | MB_ICONINFORMATION, answer, std::move(action)};
}

BoxScript::Box AskDiskForSetEnd(int last, int next, int answer, std::function<void()> action) {
    return {"Le Morcelor",
            StoppedAfter(last) +
                "Le disque qui est dans a:\\ n'a pas de place pour le fichier de compte et la liste, ou porte déjà "
                "des morceaux de ce découpage.\nInsérez un disque qui a de la place pour eux (il deviendra la "
                "disquette n°" + std::to_string(next) + "), puis choisissez OK, ou Annuler pour ne pas les écrire.",
            MB_OKCANCEL | MB_ICONINFORMATION, answer, std::move(action)};
}

// The number of pieces is named only when it differs from the number of disks. StoppedStatus(3, 2,
// 3) reads "3 disques utilisés, 2 morceaux." and then places the count file on disk 3; with 2 and
// 2 the pieces are not mentioned.
std::string StoppedStatus(int disks, int pieces, int countDisk) {
    return "Découpage arrêté : la série est incomplète. " + std::to_string(disks) + " disques utilisés" +
           (pieces != disks ? ", " + std::to_string(pieces) + " morceaux." : std::string(".")) +
           (countDisk > 0 ? " Le fichier de compte est sur la disquette n°" + std::to_string(countDisk) + "."
                          : std::string(" Aucun fichier de compte n'a été écrit."));
}

// Lowest byte first, whatever the machine's own byte order: 258 gives 02 01 00 00. The shifts work
// on an unsigned value.
std::string CountBytes(int count) {
    const auto c = static_cast<std::uint32_t>(count);
    return {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF), static_cast<char>((c >> 16) & 0xFF),
            static_cast<char>(c >> 24)};
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run and a
// failure can be repeated.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A file that cannot be opened reads as "", just like an empty one; callers that must tell them
// apart test with access() first.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ExpectSameBytes(const std::string& actual, const std::string& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    // The four-iterator form stops at the shorter string. When one string is a prefix of the
    // other, an end is reached and only the size check above fails.
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (diff.first != actual.end() && diff.second != expected.end())
        ADD_FAILURE() << "first difference at byte " << (diff.first - actual.begin());
}

// A disk may appear more than once: {0, 0, 1} reads pieces 1 and 2 from disk 0 and piece 3 from
// disk 1. A missing piece is reported and then counted with size 0, so sizes keeps one entry per
// piece and the later pieces are still read.
PieceSet ReadPieceSet(const Volumes& disks, const std::vector<int>& diskOfPiece) {
    PieceSet set;
    for (std::size_t k = 0; k < diskOfPiece.size(); ++k) {
        const std::string path = disks.PathOn(diskOfPiece[k], PieceFileName(static_cast<int>(k) + 1));
        if (::access(path.c_str(), F_OK) != 0) ADD_FAILURE() << "missing piece " << path;
        const std::string bytes = ReadFile(path);
        set.sizes.push_back(bytes.size());
        set.joined += bytes;
    }
    return set;
}

std::vector<int> InOrder(int count) {
    std::vector<int> disks;
    for (int i = 0; i < count; ++i) disks.push_back(i);
    return disks;
}

std::string CountOn(const Volumes& disks, int i) { return ReadFile(disks.PathOn(i, CountFileName())); }

// Gathers copies of the pieces in a temporary folder, lets sha256sum produce the expected list
// there, and compares it byte for byte with the one on the disk. The list is then put beside the
// copies and checked by sha256sum itself. The ASSERT macros return from this function only, so the
// calling test goes on after a fatal failure here.
void ExpectChecksumList(const Volumes& disks, int listDisk, const std::vector<int>& diskOfPiece,
                        const std::string* whole, const std::string& base) {
    std::string dir = (std::filesystem::temp_directory_path() / "morcelor-list-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(dir.data()));
    // A destructor does the removal because each ASSERT below may return early.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    // sha256sum reads the names from the command line: the shell passes them untouched.
    std::vector<std::string> command{"sh", "-c", "cd \"$1\" && shift && sha256sum -- \"$@\"", "sh", dir};
    // The names go in as plain arguments in piece order, which is the order of the lines sha256sum
    // prints. In the shell command, $1 is the folder and is shifted away before the names are
    // used.
    for (std::size_t k = 0; k < diskOfPiece.size(); ++k) {
        const std::string name = PieceFileName(static_cast<int>(k) + 1, base);
        ASSERT_TRUE(WriteFile(dir + "/" + name, ReadFile(disks.PathOn(diskOfPiece[k], name)))) << name;
        command.push_back(name);
    }
    if (whole) {
        ASSERT_TRUE(WriteFile(dir + "/" + base, *whole));
        command.push_back(base);
    }
    const std::string listPath = disks.PathOn(listDisk, base + ".sha256");
    ASSERT_EQ(::access(listPath.c_str(), F_OK), 0) << "no list on disk " << listDisk;
    const std::string list = ReadFile(listPath);
    std::string expected;
    // Five entries are the shell call alone, without a file name. sha256sum would then read
    // standard input, so it is not run and the expected list stays empty.
    if (command.size() > 5) {
        ASSERT_TRUE(LoopDrive::Run(command, &expected)) << expected;
    }
    EXPECT_EQ(list, expected);
    ASSERT_TRUE(WriteFile(dir + "/" + base + ".sha256", list));
    std::string checked;
    // sha256sum -c fails on a list without any checksum line, so an expected list that is empty
    // passes whatever the command returns. The names in the list are relative, hence the cd.
    EXPECT_TRUE(LoopDrive::Run({"sh", "-c", "cd \"$1\" && sha256sum -c --strict -- \"$2\"", "sh", dir,
                                base + ".sha256"},
                               &checked) ||
                expected.empty())
        << checked;
}

bool TakesNoMore(const Volumes& disks, int i, const std::string& name) {
    // Without O_CREAT, a missing file gives false instead of being made. Only ENOSPC counts as
    // full; another write error gives false as well. When the write succeeds the file is one byte
    // longer, so its contents should be read before this check.
    const int fd = ::open(disks.PathOn(i, name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    const bool full = ::write(fd, "x", 1) < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
}

// A directory that cannot be opened gives an empty list, because the error code form of the
// iterator does not throw there.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        if (entry.path().filename() != "lost+found") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each started disk gives one text, and each finished disk two more. StatusesOf(2, 1, 2) has six:
// the start, three for disk 1, "Disquette 2 en cours." and the end.
std::vector<std::string> StatusesOf(int started, int done, int count) {
    std::vector<std::string> texts{"Découpage en cours..."};
    for (int n = 1; n <= started; ++n) {
        texts.push_back("Disquette " + std::to_string(n) + " en cours.");
        if (n > done) continue;
        texts.push_back("Disquette " + std::to_string(n) + " : vérification…");
        texts.push_back("Disquette " + std::to_string(n) + " terminée.");
    }
    texts.push_back("Découpage terminé. " + std::to_string(count) + " disques utilisés.");
    return texts;
}

// Goes just before the last text, so the list must not be empty.
std::vector<std::string> Stopping(std::vector<std::string> statuses) {
    statuses.insert(statuses.end() - 1, "Arrêt en cours…");
    return statuses;
}

// Connects to widgets of Form1, so the windows must be open before a watch is made.
WindowWatch::WindowWatch() {
    auto* bar = static_cast<QStatusBar*>(Form1->StatusBar1->Widget());
    auto* progress = static_cast<QProgressBar*>(Form1->ProgressBar1->Widget());
    connections_.push_back(QObject::connect(bar, &QStatusBar::messageChanged, [this](const QString& text) {
        // Recorded before the callback runs, so a callback that looks at `statuses` finds the new
        // text last.
        statuses.push_back(text.toStdString());
        // A copy: what runs here may set another status.
        if (onStatus) onStatus(std::string(statuses.back()));
    }));
    connections_.push_back(
        QObject::connect(progress, &QProgressBar::valueChanged, [this](int value) {
            // Qt emits valueChanged only when the value changes: setting the same position twice
            // leaves one entry.
            positions.push_back(value);
            if (onPosition) onPosition(value);
        }));
}

WindowWatch::~WindowWatch() {
    // The handlers capture `this`; left connected, they would call into a destroyed watch at the
    // window's next change.
    for (const auto& c : connections_) QObject::disconnect(c);
}

// The windows are not opened here, since a test first has to make its disks and then call one of
// the OpenWindows functions. After a skip GoogleTest still calls TearDown(), which therefore has
// to cope without windows.
void SplitOnDisks::SetUp() {
    if (!Volumes::CanMount()) GTEST_SKIP() << "mounting disks needs root";
}

void SplitOnDisks::OpenWindows() {
    ASSERT_TRUE(disks.Insert(0));
    // Built while a disk is in: the drive directory counts as a mount point, so an empty
    // drive reads as "not ready" rather than as an empty directory.
    ::setenv("MORCELOR_DRIVES", ("a=" + disks.DriveDir()).c_str(), 1);
    // Order matters: disk in, variable set, table built, and only then the windows, so that the
    // table sees the drive directory as a mount point.
    storage::DriveTable::Current();   // now, while the disk is in
    ProgramWindows::SetUp();
}

void SplitOnDisks::OpenWindowsOnDirectory() {
    ::setenv("MORCELOR_DRIVES", ("a=" + disks.DriveDir()).c_str(), 1);
    // No disk is inserted and the table is not built beforehand, so this suits only splits that
    // need no disk change.
    ProgramWindows::SetUp();
}

// Works from the worker outwards: frozen disks are released, boxes get automatic answers, a split
// still running is reported and ended, and the worker is waited for. Only then do the windows and
// the drive setting go.
void SplitOnDisks::TearDown() {
    // A worker stuck on a frozen disk must be able to go on.
    disks.ThawAll();
    // Whatever a failed test left behind ends without a real box.
    SetMessageBoxHook([](const MessageBoxRequest& r) -> std::optional<int> {
        // The mask keeps the button set and drops icon and modality flags, so MB_YESNO |
        // MB_ICONQUESTION matches MB_YESNO. Boxes with OK and Cancel fall under the default and
        // are answered OK.
        switch (r.type & MB_TYPEMASK) {
        case MB_YESNO: return IDNO;
        case MB_RETRYCANCEL: return IDCANCEL;
        default: return IDOK;
        }
    });
    if (Form1 && Form1->SplitThread) {
        ADD_FAILURE() << "the split was still under way at the end of the test";
        Form1->SplitFinished(nullptr);
    }
    // The end of a split, or the checks of a start, may still be under way.
    EXPECT_TRUE(WaitUntil([] { return (!Form1 || Form1->BitBtn1->Enabled()) && !WorkerAlive(); }))
        << "the worker never ended";
    // The hook is cleared only after the wait, since a worker on its way out may still raise a box
    // that nobody would answer.
    SetMessageBoxHook({});
    ProgramWindows::TearDown();
    ::unsetenv("MORCELOR_DRIVES");
}

std::string SplitOnDisks::MakeSource(const std::string& bytes) {
    const std::string path = disks.Base() + "/" + kSourceName;
    EXPECT_TRUE(WriteFile(path, bytes));
    return path;
}

// Goes through the same field and button as a user would; WaitForEnd() then tells when the split
// is over.
void SplitOnDisks::Split(const std::string& path) {
    Form1->Edit1->Text = path;
    Form1->BitBtn1->Click();
}

// Both waits are needed: an enabled button says nothing about the thread. If the first times out,
// the second is not tried and the result is false.
bool SplitOnDisks::WaitForEnd() {
    return WaitUntil([] { return Form1->BitBtn1->Enabled(); }) && WaitUntil([] { return !WorkerAlive(); });
}

// Checks the state once, without waiting, so it belongs after WaitForEnd().
void SplitOnDisks::ExpectIdle() {
    EXPECT_TRUE(Form1->BitBtn1->Enabled());
    EXPECT_FALSE(Form1->BitBtn4->Enabled());
    EXPECT_EQ(Form1->Cursor(), crDefault);
    EXPECT_EQ(Form1->SplitThread, nullptr);
}

// Asks the run-time about any thread rather than looking at Form1->SplitThread, so the answer does
// not depend on that pointer or on the window being there.
bool SplitOnDisks::WorkerAlive() { return platform_detail::AnyThreadRunning(); }
