// The main window: source, drive, split buttons, progress and status.
#pragma once

#include <platform/Dialogs.h>
#include <platform/FileCtrl.h>
#include <platform/Forms.h>

#include <cstdint>
#include <memory>
#include <vector>

class MorcelT;
class UncountedPieces;
struct SourceCheck;

class TForm1 : public TForm {
public:
    TLabel* Label1 = nullptr;
    TEdit* Edit1 = nullptr;
    TButton* Button1 = nullptr;
    TBitBtn* BitBtn1 = nullptr;
    TBitBtn* BitBtn3 = nullptr;
    TProgressBar* ProgressBar1 = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    TBitBtn* BitBtn2 = nullptr;
    TCheckBox* CheckBox1 = nullptr;
    TDriveComboBox* DriveComboBox1 = nullptr;
    TLabel* Label2 = nullptr;
    TBitBtn* BitBtn4 = nullptr;
    MorcelT* SplitThread = nullptr;

    void Button1Click(TObject* Sender);
    void BitBtn1Click(TObject* Sender);
    void BitBtn3Click(TObject* Sender);
    void FormCreate(TObject* Sender);
    void BitBtn2Click(TObject* Sender);
    void BitBtn4Click(TObject* Sender);

    explicit TForm1(TComponent* Owner);
    void SplitFinished(TObject* Sender);
    // Complete pieces of the running split, and the disks that hold them, as the worker's
    // reports tell them.
    int PiecesDone = 0;
    int DisksUsed = 0;

protected:
    void DeclareBindings(FormBindings& b) override;

private:
    // Starts the split once the source's checks, made off this thread, have passed;
    // otherwise tells the user why not.
    void StartSplit(const SourceCheck& check);
    // The window back to idle once the end of the split is on the disk.
    void SplitEnded(int count, int disks, bool countWritten, bool released, const AnsiString& failure);
    // Leaves the disk in order before the program ends: the split stopped, its
    // uncounted pieces removed and the medium released. Application->EndShutdown once
    // done.
    void CloseSplit(TObject* Sender);
    // Pieces and disks done when a confirmed "Stoppe" was asked; -1 when the split ends
    // on its own.
    int stopCount_ = -1;
    int stopDisks_ = -1;
    // The split's end (count file, release) is under way.
    bool ending_ = false;
    // The window has closed: the program ends once the disk is in order.
    bool closing_ = false;
    // The drive's writer lock, from the source's checks to the end of the split.
    int driveLock_ = -1;
};

// The end of a split, off the GUI thread: the pieces that no count names removed, the
// count file and the checksum list, and the medium released so that it can be pulled out. It starts once the
// worker is gone, so that nothing of the worker's meets it on the disk; OnTerminate
// tells the window.
class SplitEnd : public TThread {
public:
    struct Work {
        AnsiString DriveRoot;
        AnsiString BaseName;
        int Count = 0;    // pieces
        int Disks = 0;
        std::shared_ptr<const UncountedPieces> Uncounted;   // of the disk in the drive, to remove
        bool CountOnDisk = false;            // the worker wrote it, and the list, with the last disk
        bool Unconfirmed = false;            // stopped while the next disk was asked for
        AnsiString List;                     // the checksum list of the `Count` pieces
        bool WriteCount = true;              // false when the program is closing
        int DriveLock = -1;                  // the drive's writer lock, let go at the end
        int Source = -1;                     // the window's handle of the source, closed first
        HWND Owner = nullptr;
    };
    explicit SplitEnd(Work work);
    // Read in OnTerminate: whether the count file and the list reached the disk, and
    // whether the medium may be pulled out (or needs no release).
    bool CountWritten() const { return written_; }
    bool Released() const { return released_; }

protected:
    void Execute() override;

private:
    void WriteCountFile();
    const Work work_;
    bool written_ = false;
    bool released_ = true;
};

extern TForm1* Form1;

// The split in progress: set once the source's checks pass. The worker has its own
// copy of what it needs, in its job.
extern AnsiString BaseName;
extern int SourceHandle;
extern std::int64_t SourceSize;
