// The main window: source, drive, split buttons, progress and status.
#pragma once

#include <platform/Dialogs.h>
#include <platform/FileCtrl.h>
#include <platform/Forms.h>

#include "MorcelT.h"

#include <cstdint>
#include <memory>
#include <vector>

class PlaceProbe;
struct SourceCheck;

// The end of a split, off the GUI thread: the pieces that no count names removed, the
// count file and the checksum list, and the medium released so that it can be pulled out.
// It starts once the worker is gone, so that nothing of the worker's meets it on the disk
// and what the disks hold is final; OnTerminate tells the window.
class SplitEnd : public TThread {
public:
    struct Work {
        AnsiString DriveRoot;
        AnsiString BaseName;
        std::shared_ptr<const SplitTally> Tally;   // what the worker put on the disks
        bool WriteCount = true;              // false when the program is closing
        bool Unconfirmed = false;            // stopped while the next disk was asked for
        int DriveLock = -1;                  // the drive's writer lock, let go at the end
        int Source = -1;                     // the window's handle of the source, closed first
        HWND Owner = nullptr;
    };
    struct Result {
        int Pieces = 0;              // counted
        int Disks = 0;               // that hold the set
        bool Complete = false;       // the whole source is on them
        bool CountWritten = false;   // the count file and the list reached the disk
        int CountDisk = 0;           // the disk of the set that holds them
        bool Released = true;        // the medium may be pulled out (or needs no release)
    };
    explicit SplitEnd(Work work);
    // Read in OnTerminate.
    Result Outcome() const { return result_; }

protected:
    void Execute() override;

private:
    // The set's end on a disk that has room for it: the disk in the drive when it has
    // room (asked first when the user never confirmed it), else one the user inserts.
    void PlaceSetEnd(const SplitTally::State& state);
    const Work work_;
    Result result_;
};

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
    void SplitEnded(const SplitEnd::Result& result, const AnsiString& failure);
    // Leaves the disk in order before the program ends: the split stopped, its
    // uncounted pieces removed and the medium released. Application->EndShutdown once
    // done.
    void CloseSplit(TObject* Sender);
    // Asked when that end does not come: which disk or folder does not answer, and what
    // may be left there.
    AnsiString StalledEnd() const;
    // The split's end (count file, release) is under way.
    bool ending_ = false;
    // The window has closed: the program ends once the disk is in order.
    bool closing_ = false;
    // The drive's writer lock, from the source's checks to the end of the split.
    int driveLock_ = -1;
    // What the end works on, for the question above.
    std::shared_ptr<const SplitTally> endTally_;
    AnsiString endRoot_;
    std::shared_ptr<PlaceProbe> probe_;
};

extern TForm1* Form1;

// The split in progress: set once the source's checks pass. The worker has its own
// copy of what it needs, in its job.
extern AnsiString BaseName;
extern int SourceHandle;
extern std::int64_t SourceSize;
