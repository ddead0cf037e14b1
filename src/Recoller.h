// The join window: a set's pieces back into one file, checked against the set's list.
#pragma once

#include <platform/Dialogs.h>
#include <platform/FileCtrl.h>
#include <platform/Forms.h>

#include <memory>

class JoinReport;
class PlaceProbe;
class RecolleT;

class TFenRecoller : public TForm {
public:
    TLabel* Label1 = nullptr;
    TEdit* Edit1 = nullptr;
    TButton* Button1 = nullptr;
    TLabel* Label2 = nullptr;
    TEdit* Edit2 = nullptr;
    TButton* Button2 = nullptr;
    TProgressBar* ProgressBar1 = nullptr;
    TBitBtn* BitBtn1 = nullptr;
    TBitBtn* BitBtn4 = nullptr;
    TBitBtn* BitBtn3 = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    RecolleT* JoinThread = nullptr;

    void FormCreate(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void BitBtn1Click(TObject* Sender);
    void BitBtn4Click(TObject* Sender);
    void BitBtn3Click(TObject* Sender);

    explicit TFenRecoller(TComponent* Owner);
    // From the worker, queued: what it does now, and how far the set is (per mille of
    // its pieces; -1 while their number is not known).
    void JoinProgress(const AnsiString& status, int permille);
    // The worker's end, stopped or not.
    void JoinFinished(TObject* Sender);

protected:
    void DeclareBindings(FormBindings& b) override;

private:
    // What the status says of a join that has ended; "" while it runs.
    static AnsiString EndText(const JoinReport& report);
    // Once the chosen file has been looked for: the join starts, or the user is told.
    void StartJoin(const AnsiString& chosen, bool found);
    void JoinEnded(const AnsiString& status, const AnsiString& failure);
    // Stops the join before the program ends; Application->EndShutdown once the worker
    // has let go of its files.
    void CloseJoin(TObject* Sender);
    // Asked when that end does not come: which disk or folder does not answer, and what
    // may be left there.
    AnsiString StalledEnd() const;
    // Where the join writes: the folder named, else the chosen file's.
    AnsiString DestinationFolder() const;
    bool closing_ = false;
    std::shared_ptr<PlaceProbe> probe_;
};

extern TFenRecoller* FenRecoller;
