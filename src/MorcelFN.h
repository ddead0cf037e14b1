// The main window: source, drive, split buttons, progress and status.
#pragma once

#include <platform/Dialogs.h>
#include <platform/FileCtrl.h>
#include <platform/Forms.h>

class MorcelT;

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

protected:
    void DeclareBindings(FormBindings& b) override;

private:
    // Checks made before a split starts; false (after telling the user) when it cannot.
    bool SourceAcceptable(const AnsiString& path);
    // Passes done when a confirmed "Stoppe" was asked; -1 when the split ends on its own.
    int stopCount_ = -1;
};

extern TForm1* Form1;

// The split in progress: set when "Découpe" is pressed, read by the worker.
extern AnsiString BaseName;
extern int SourceHandle;
extern int SourceSize;
