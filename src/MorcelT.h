// The split worker: one pass per disk, each writing one piece of the source.
#pragma once

#include <platform/Classes.h>
#include <platform/FileCopy.h>
#include <platform/SysUtils.h>
#include <platform/Types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Name of piece `diskNumber` of `baseName` under `driveRoot`: "a:\rapport.doc.001".
// Empty when the number needs more than six digits.
AnsiString PieceName(const AnsiString& driveRoot, const AnsiString& baseName, int diskNumber);
// Name of the count file: "a:\rapport.doc.mcl".
AnsiString CountFileName(const AnsiString& driveRoot, const AnsiString& baseName);
// "seuls les morceaux 1 à N sont complets." for `done` complete pieces, also for 0 and 1.
AnsiString CompletePiecesText(int done);
// Bytes done as a position of the progress bar, whose range is 32-bit, for a source of
// `total` bytes.
int ProgressUnits(std::int64_t bytes, std::int64_t total);
// The largest file that the file system under `driveRoot` holds.
std::uint64_t LargestFileOn(const AnsiString& driveRoot);
// Why a disk refused a file operation, in words for the user.
AnsiString DiskErrorText(std::uint32_t error);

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

protected:
    void Execute() override;

private:
    // One disk: its prompt, then its pieces.
    void WriteNextDisk();
    // How a piece ended: whole, at its file system's cap (the disk may take another), or
    // dropped (the same disk is asked for again, or the split ends).
    enum class PieceEnd { Whole, Capped, Dropped };
    PieceEnd WritePiece(bool firstOnDisk);
    // Whether piece PieceNumber can be named; ends the split otherwise.
    bool PieceNameFits();
    void ShowDiskStarted();
    // Between two pieces on one disk.
    void ShowPieceDone();
    void ShowDiskDone();
    // Bytes of the source now on disks, during a piece: queued to the window, at most
    // about ten times a second, so that the worker never waits for it.
    void ReportProgress(std::int64_t done);
    void ShowProgress(std::int64_t done);
    void FormatDisk();
    // Asks for the disk and formats it when asked; the steps of a pass before the piece.
    void PromptForDisk();
    // Drops the piece of this pass, if one was created, and tells the user why the disk
    // cannot take it; the pass then ends and the same disk is asked for again.
    void RetryDisk(const AnsiString& name, const AnsiString& what, std::uint32_t error);
    // Ends the split before its end: the piece under way, if any, is dropped, since no
    // count will ever name it, and the user is told `why` and what is left.
    void EndIncomplete(const AnsiString& name, const AnsiString& why);
    // Deletes the piece of this pass; true once its deletion is on the medium.
    bool DropPiece(const AnsiString& name);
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

    mutable std::mutex failureMutex_;
    AnsiString failure_;
    TFileStamp stamp_;
    bool stamped_ = false;
    int piece_ = -1;
    TFileCopier writer_;
    std::chrono::steady_clock::time_point lastReport_{};
};

// The end of a split, off the GUI thread: the count file, and the medium released so
// that it can be pulled out. It starts once the worker is gone, so that nothing of the
// worker's meets it on the disk; OnTerminate tells the window.
class SplitEnd : public TThread {
public:
    // `count` pieces on `disks` disks.
    SplitEnd(AnsiString driveRoot, AnsiString baseName, int count, int disks, HWND owner);
    // Whether the count file reached the disk; read in OnTerminate.
    bool CountWritten() const { return written_; }

protected:
    void Execute() override;

private:
    const AnsiString driveRoot_;
    const AnsiString baseName_;
    const int count_;
    const int disks_;
    const HWND owner_;
    bool written_ = false;
};
