// The split worker: disk after disk, each taking as many pieces of the source as its
// file system lets it hold, and each read back whole before it counts.
#pragma once

#include <platform/Classes.h>
#include <platform/FileCopy.h>
#include <platform/Hash.h>
#include <platform/HashStage.h>
#include <platform/SysUtils.h>
#include <platform/Types.h>

#include "DiskSteps.h"
#include "PieceSet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// "seuls les morceaux 1 à N sont complets." for `done` complete pieces, also for 0 and 1.
AnsiString CompletePiecesText(int done);
// Bytes done as a position of the progress bar, whose range is 32-bit, for a source of
// `total` bytes.
int ProgressUnits(std::int64_t bytes, std::int64_t total);

// What a split has put on its disks, shared by the worker and the end of the split, which
// reads it once the worker is gone. A disk counts in one step: a stop at any point leaves
// each disk either counted, all its pieces proven, or not, its pieces to be removed.
class SplitTally {
public:
    struct State {
        int Pieces = 0;   // counted: pieces 1 to Pieces are on disks 1 to Disks, proven
        int Disks = 0;
        std::vector<AnsiString> Digests;   // of the counted pieces, piece 1 first
        // The counted pieces as this run left them, piece 1 first: a disk of the set is
        // known again by its files, not by their names.
        struct PieceOnDisk {
            int Disk = 0;
            TFileIdentity Identity;
        };
        std::vector<PieceOnDisk> Written;
        AnsiString WholeDigest;            // once the whole source is counted
        bool SetEnd = false;               // the count file and the list came with the last disk
        // On the disk in the drive and counted by nothing: pieces, and the count file and
        // the list when the worker wrote them before the disk's check ended.
        std::vector<AnsiString> Uncounted;
        bool SetEndUncounted = false;
    };
    void AddUncounted(const AnsiString& name);
    void SetEndWritten();
    // The uncounted files are off the disk.
    void UncountedRemoved();
    // The disk in the drive counts, with its pieces' digests (and the whole file's when
    // it ends the set).
    void CountDisk(int pieces, int disks, const std::vector<AnsiString>& digests,
                   const std::vector<State::PieceOnDisk>& written, const AnsiString& wholeDigest, bool setEnd);
    State Read() const;

private:
    mutable std::mutex mutex_;
    State state_;
};

// Which disk of the set is in the drive of `root`, known by the pieces this run wrote on
// it; 0 for none. `lastBySize`: the set's last disk is known too by its last piece's
// name and size, for a file system that numbers its files afresh at each mount (FAT).
int SetDiskIn(const AnsiString& root, const AnsiString& baseName, const SplitTally::State& state,
              bool lastBySize = false);

// What one split works on, fixed when "Découpe" is pressed and handed to its worker
// whole: the worker reads nothing of the window's afterwards.
struct SplitJob {
    int Source = -1;           // the worker's own handle on the source, at its start
    std::int64_t Size = 0;
    AnsiString BaseName;
    AnsiString DriveRoot;      // "a:\"
    bool EraseMedium = false;
};

class MorcelT : public TThread {
public:
    MorcelT(bool CreateSuspended, SplitJob Job);
    ~MorcelT() override;

    // Fixed for the whole split: read from any thread.
    const AnsiString DriveRoot;

    // Why the split ended before the whole source was written; empty otherwise. Read
    // by the window once the worker waits for its end, or has been stopped.
    AnsiString Failure() const;
    // What the disks hold: final once the worker is gone.
    std::shared_ptr<const SplitTally> Tally() const { return tally_; }
    // Whether the worker waits for the user to confirm the next disk: the disk in the
    // drive may be one the split must not write.
    bool AwaitsDisk() const { return awaitingDisk_; }

protected:
    void Execute() override;

private:
    // A piece on the disk in the drive: its name, and which bytes of the source it holds.
    struct Piece {
        AnsiString Name;
        std::int64_t From = 0;
        std::uint64_t Size = 0;
    };
    // One disk: its prompt, then its pieces, then its check.
    void WriteNextDisk();
    // Fills the disk with pieces; false when the pass ended without a disk to count.
    bool WritePieces();
    // How a piece ended: whole, at its file system's cap (the disk may take another), or
    // dropped (the same disk is asked for again, or the split ends).
    enum class PieceEnd { Whole, Capped, Dropped };
    PieceEnd WritePiece(bool firstOnDisk);
    // The steps of a piece. Each tells the user and ends the pass when it fails.
    bool CreatePiece(const AnsiString& name);
    // Removes what an older set of the same name left on the disk: its count file, its
    // list, and its pieces from this disk's first number on (those below may be this
    // split's own, on a disk given again).
    bool RemoveOlderSet(bool firstOnDisk);
    // The piece's size, and whether the file system's cap sets it.
    // `unit` is the disk's allocation unit, `held` what is kept for the count file and
    // the list should the piece be the last.
    bool PlanPiece(std::uint64_t& size, bool& capped, std::uint64_t& unit, std::uint64_t& held);
    PieceEnd CopyPiece(const AnsiString& name, std::uint64_t size, bool planCapped, std::uint64_t unit,
                       std::uint64_t held);
    // Whether the disk in the drive may take the disk's first piece: not a disk this run
    // has written already (a box says so, and the same disk is asked for again).
    bool DiskIsNew();
    // A disk with no room for a piece: the box says so, and the same disk is asked for again.
    void RefuseFullDisk();
    // Whether the disk has room for a next piece beside the count file and the list.
    bool RoomForAnotherPiece();
    // The list and the count file beside the last piece, once its pieces have been read
    // back (the list holds their checksums), and read back in turn; false when the disk
    // was rejected or the split ended. A disk without room leaves them to the end.
    bool WriteSetEndHere();
    // Reads every piece on this disk back from the medium, after its last write, and
    // takes their checksums from what it read; true when all match the source.
    bool CheckPieces();
    // The disk's check: its pieces, then on the last disk the count file and the list
    // written and checked in turn. A failure rejects the disk or ends the split.
    bool CheckDisk();
    // Mounted afresh for a check; rejects the disk when that fails.
    bool RemountForCheck();
    // Rejects the disk after a check that failed for `what`, or ends the split when the
    // source changed meanwhile; false.
    bool CheckFailed(const AnsiString& what);
    // The checksums back to where they stood when the disk came.
    void ForgetDiskChecksums();
    // Lets the medium go once it has been counted; tells the user when it cannot.
    void ReleaseDisk();
    // Whether piece PieceNumber can be named; ends the split otherwise.
    bool PieceNameFits();
    void ShowDiskStarted();
    // While the disk is read back.
    void ShowStatus(const AnsiString& text);
    void ShowChecking();
    // Between two pieces on one disk.
    void ShowPieceDone();
    // The disk's pieces count, in one step: what a stop from now on keeps.
    void CountDisk();
    void ShowCounted();
    void ShowDiskDone();
    // Bytes of the source now on disks, during a piece: queued to the window, at most
    // about ten times a second, so that the worker never waits for it.
    void ReportProgress(std::int64_t done);
    void ShowProgress(std::int64_t done);
    void FormatDisk();
    // Asks for the disk and formats it when asked; the steps of a pass before the piece.
    void PromptForDisk();
    // Rejects the disk: its files of this set are removed, the source goes back to the
    // disk's first piece, the user is told `what` went wrong (when the disk `readBack`
    // differently from what was written: insert another) and the same disk number is
    // asked for again.
    void RejectDisk(const AnsiString& what, bool readBack);
    // The same after a failed step of the disk: "what : why".
    void RetryDisk(const AnsiString& what, std::uint32_t error);
    // Ends the split before its end: the disk's pieces, which no count will ever name,
    // are removed, and the user is told `why` and what is left.
    void EndIncomplete(const AnsiString& why);
    // Removes this disk's files of the set; true once their removal is on the medium.
    bool DropDiskFiles();
    void ClosePiece();
    // Whether the source differs from what it was when the split started.
    bool SourceChanged() const;

    void Fail(const AnsiString& why);

    const SplitJob job_;
    // The worker's own state, read by no other thread: the window hears of it through
    // the reports.
    std::uint64_t Remaining = 0;
    std::uint64_t FreeSpace = 0;
    const bool EraseMedium;
    int DiskNumber = 1;
    int PieceNumber = 1;

    // The disk in the drive: where the source stood when it came, and what is on it.
    std::int64_t diskFrom_ = 0;
    std::uint64_t diskRemaining_ = 0;
    int diskFirstPiece_ = 1;
    std::vector<Piece> diskPieces_;
    bool countOnDisk_ = false;
    // What the disk's pieces are once read back, for the count.
    std::vector<SplitTally::State::PieceOnDisk> diskWritten_;
    // The source's bytes read back so far, and as they stood when the disk came: a
    // rejected disk's bytes go out of the whole file's checksum with it.
    TSha256 whole_;
    TSha256 diskWhole_;
    // The read-back's checksums, the piece's and the whole file's, off the worker's thread
    // (both on one where the processor hashes two at once, else one thread each) while
    // the medium reads the next stretches: four reads of 1 MiB in flight keep a
    // medium busy, and the split holds no more memory than that for them.
    enum { kPieceHash, kWholeHash };
    TSha256Stage checkHashes_{2};

    mutable std::mutex stateMutex_;   // failure_
    AnsiString failure_;
    // The checksums of this disk's pieces read back, and the whole file's once every
    // piece has been.
    std::vector<AnsiString> digests_;
    AnsiString wholeDigest_;
    const std::shared_ptr<SplitTally> tally_ = std::make_shared<SplitTally>();

    std::atomic<bool> awaitingDisk_{false};
    TFileStamp stamp_;
    bool stamped_ = false;
    int piece_ = -1;
    TFileCopier writer_;
    ReportPace pace_;
};
