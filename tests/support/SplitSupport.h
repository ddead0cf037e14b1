// What the split tests share: the boxes of a split, the piece set as it lies on the
// disks, the window's reports, and a fixture with disks in drive a:.
#pragma once

#include "SystemSupport.h"
#include "TestSupport.h"
#include "Volumes.h"

#include <gtest/gtest.h>

#include <QMetaObject>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The source's name, so the pieces are rapport.bin.001... and the count rapport.bin.mcl.
inline const std::string kSourceName = "rapport.bin";

std::string PieceFileName(int n, const std::string& base = kSourceName);
std::string CountFileName();
std::string ListFileName();
// The files a disk holds after a split: piece n, and the count file and the checksum
// list on the disk that ends it.
std::vector<std::string> PieceFiles(int n, bool withCount);

// The worker's question for disk n, answered OK after `action`.
BoxScript::Box Prompt(int n, std::function<void()> action = {});
// The worker's report that a disk cannot take its piece, with its whole text.
BoxScript::Box DiskProblem(const std::string& why);
// "Stoppe"'s question, answered `answer` after `action`.
BoxScript::Box StopQuestion(int answer, std::function<void()> action = {});
// The end of a split with the disk in the drive never confirmed (stopped at a prompt):
// the disk there, which has room, is offered for the count file and the list as disk
// `next`; `last` is the set's last disk. Answered `answer` after `action`.
BoxScript::Box OfferDiskInDrive(int last, int next, int answer = IDOK, std::function<void()> action = {});
// The end of a split when the disk in the drive cannot take the count file and the list:
// a disk with room is asked for, to be disk `next`. `last` is the set's last disk after a
// stop, 0 for a whole set.
BoxScript::Box AskDiskForSetEnd(int last, int next, int answer = IDOK, std::function<void()> action = {});
// The status of a split stopped with `disks` disks and `pieces` pieces on them, its
// count file on disk `countDisk` (0: none written).
std::string StoppedStatus(int disks, int pieces, int countDisk);
// The count file's four bytes for `count` disks.
std::string CountBytes(int count);

std::string RandomBytes(std::size_t size, unsigned seed);
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// Compares without printing megabytes: sizes, then the first differing offset.
void ExpectSameBytes(const std::string& actual, const std::string& expected);

struct PieceSet {
    std::vector<std::uint64_t> sizes;
    std::string joined;   // the pieces end to end
};
// Piece n read from disk diskOfPiece[n - 1].
PieceSet ReadPieceSet(const Volumes& disks, const std::vector<int>& diskOfPiece);
// Disk n - 1 for piece n, pieces 1 to count.
std::vector<int> InOrder(int count);
// The count file of disk `i`, or "" when it has none.
std::string CountOn(const Volumes& disks, int i);
// The checksum list `base`.sha256 on disk `listDisk`, with the pieces gathered in a folder
// (piece n from disk diskOfPiece[n - 1]) and the whole file `whole` beside them when
// given: its bytes are those sha256sum prints for the pieces in order, then for the whole
// file (none for a stopped set, `whole` null), and `sha256sum -c --strict` accepts it.
void ExpectChecksumList(const Volumes& disks, int listDisk, const std::vector<int>& diskOfPiece,
                        const std::string* whole, const std::string& base = kSourceName);
// True when the file `name` of disk `i` cannot grow by a single byte: the disk is full.
bool TakesNoMore(const Volumes& disks, int i, const std::string& name);
// Names in a directory, sorted, without "lost+found".
std::vector<std::string> FilesIn(const std::string& dir);
// The status texts of a split that started disks 1 to `started`, finished disks 1 to
// `done`, and ended with `count` disks used.
std::vector<std::string> StatusesOf(int started, int done, int count);
// The same of a split stopped with Oui: the end under way (« Arrêt en cours… »), then the end.
std::vector<std::string> Stopping(std::vector<std::string> statuses);

// Every status text and progress position the window shows, in order. `onStatus`, if
// set, runs at each new status text, right where the program sets it.
class WindowWatch {
public:
    WindowWatch();
    ~WindowWatch();
    std::vector<std::string> statuses;
    std::vector<int> positions;
    std::function<void(const std::string&)> onStatus;
    // The same at each new progress position.
    std::function<void(int)> onPosition;

private:
    std::vector<QMetaObject::Connection> connections_;
};

// The program's windows with disks in drive a:.
class SplitOnDisks : public ProgramWindows {
protected:
    void SetUp() override;
    void TearDown() override;
    // Disk 0 goes in the drive, drive a: is pointed at the drive directory, and the
    // windows open. Make the disks first.
    void OpenWindows();
    // The same with a plain directory for drive a:, for splits that never ask for a disk.
    void OpenWindowsOnDirectory();
    // Writes the source in the test's directory; returns its path.
    std::string MakeSource(const std::string& bytes);
    void Split(const std::string& path);
    // Waits until the window is idle again and the worker is gone.
    bool WaitForEnd();
    // The window is ready for another split.
    void ExpectIdle();
    // The worker is (still) running.
    static bool WorkerAlive();

    Volumes disks;
};
