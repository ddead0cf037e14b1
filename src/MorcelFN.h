// The main window: source, drive, split buttons, progress and status.
#pragma once

#include <platform/Dialogs.h>
#include <platform/FileCtrl.h>
#include <platform/Forms.h>

#include <cstdint>

class MorcelT;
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
    void SplitEnded(int count, int disks, bool countWritten, const AnsiString& failure);
    // Pieces and disks done when a confirmed "Stoppe" was asked; -1 when the split ends
    // on its own.
    int stopCount_ = -1;
    int stopDisks_ = -1;
};

extern TForm1* Form1;

// The split in progress: set when "Découpe" is pressed, read by the worker.
extern AnsiString BaseName;
extern int SourceHandle;
extern std::int64_t SourceSize;
