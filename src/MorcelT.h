// The split worker: one pass per disk, each writing one piece of the source.
#pragma once

#include <platform/Classes.h>
#include <platform/FileCopy.h>
#include <platform/SysUtils.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// Name of piece `diskNumber` of `baseName` under `driveRoot`: "a:\rapport.doc.001".
// Empty when the number needs more than six digits.
AnsiString PieceName(const AnsiString& driveRoot, const AnsiString& baseName, int diskNumber);
// Name of the count file: "a:\rapport.doc.mcl".
AnsiString CountFileName(const AnsiString& driveRoot, const AnsiString& baseName);
// "seuls les morceaux 1 à N sont complets." for `done` complete pieces, also for 0 and 1.
AnsiString CompletePiecesText(int done);
// Why a disk refused a file operation, in words for the user.
AnsiString DiskErrorText(std::uint32_t error);

class MorcelT : public TThread {
public:
    std::uint32_t Remaining = 0;
    std::uint64_t FreeSpace = 0;
    bool EraseMedium = false;
    AnsiString DriveRoot;
    int DiskNumber = 1;
    // Passes whose piece is complete, published as each one is reported done: the window
    // reads it while the worker runs.
    std::atomic<int> FinishedPasses{0};
    // Why the split ended before the whole source was written; empty otherwise. Read
    // from the window while the worker may still run.
    AnsiString Failure() const;

    MorcelT(bool CreateSuspended, AnsiString Root);
    ~MorcelT() override;

protected:
    void Execute() override;

private:
    void WriteNextDisk();
    void ShowDiskStarted();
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
    void ClosePiece();
    // Whether the source differs from what it was when the split started.
    bool SourceChanged() const;
    // Ends the split: the source changed, the pieces would not join into any version of it.
    void EndWithChangedSource();

    void Fail(const AnsiString& why);

    mutable std::mutex failureMutex_;
    AnsiString failure_;
    TFileStamp stamp_;
    bool stamped_ = false;
    int source_ = -1;       // the worker's own handle on the source
    int piece_ = -1;
    TFileCopier writer_;
    std::chrono::steady_clock::time_point lastReport_{};
};
