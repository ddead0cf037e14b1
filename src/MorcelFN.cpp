#include "MorcelFN.h"

#include "FenAbout.h"
#include "MorcelT.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <cstdint>
#include <memory>


TForm1* Form1 = nullptr;

AnsiString BaseName;
int SourceHandle = 0;
std::int64_t SourceSize = 0;

namespace {

const char* const kTitle = "Le Morcelor";

AnsiString Quoted(const AnsiString& path) { return "« " + path + " »"; }

// What a file that is not a regular file is, for the user; "" for a regular file. Only a
// regular file has a size that says what is left to read.
AnsiString NotARegularFile(TFileKind kind) {
    switch (kind) {
    case fkRegular: return AnsiString();
    case fkDevice: return "un périphérique";
    case fkFifo: return "un tube (FIFO)";
    case fkSocket: return "une socket";
    default: return "un fichier spécial";
    }
}

AnsiString NotARegularFileText(const AnsiString& path, const AnsiString& what) {
    return Quoted(path) + " est " + what + ", pas un fichier ordinaire : il ne peut pas être découpé.";
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner) { InitFromResource("TFORM1"); }

void TForm1::DeclareBindings(FormBindings& b) {
    b.field("Label1", Label1);
    b.field("Edit1", Edit1);
    b.field("Button1", Button1);
    b.field("BitBtn1", BitBtn1);
    b.field("BitBtn3", BitBtn3);
    b.field("ProgressBar1", ProgressBar1);
    b.field("StatusBar1", StatusBar1);
    b.field("OpenDialog1", OpenDialog1);
    b.field("BitBtn2", BitBtn2);
    b.field("CheckBox1", CheckBox1);
    b.field("DriveComboBox1", DriveComboBox1);
    b.field("Label2", Label2);
    b.field("BitBtn4", BitBtn4);
    b.handler("Button1Click", this, &TForm1::Button1Click);
    b.handler("BitBtn1Click", this, &TForm1::BitBtn1Click);
    b.handler("BitBtn3Click", this, &TForm1::BitBtn3Click);
    b.handler("FormCreate", this, &TForm1::FormCreate);
    b.handler("BitBtn2Click", this, &TForm1::BitBtn2Click);
    b.handler("BitBtn4Click", this, &TForm1::BitBtn4Click);
}

void TForm1::FormCreate(TObject*) {
    DriveComboBox1->Drive = 'A';
    if (ParamCount() > 0) Edit1->Text = ParamStr(1);
    // A drive map with a mistake is replaced by the system's drives: the user must know
    // that drive a: may not be the one set.
    const AnsiString problem = TDriveComboBox::DriveMapProblem();
    if (!problem.empty()) MessageBoxA(Handle(), problem.c_str(), kTitle, MB_OK | MB_ICONWARNING);
}

void TForm1::Button1Click(TObject*) {
    if (OpenDialog1->Execute()) Edit1->Text = OpenDialog1->FileName;
}

void TForm1::BitBtn3Click(TObject*) { Close(); }

void TForm1::BitBtn2Click(TObject*) {
    FAboutBox->LTitre->Caption = "Le Morcelor";
    FAboutBox->LVersion->Caption = "Version 1.1";
    FAboutBox->Image1->Picture()->Icon()->Assign(Icon());
    FAboutBox->ShowModal();
}

// What the checks of a source found: an open handle and its size, or why it cannot be
// cut (the handle then closed).
struct SourceCheck {
    int handle = -1;
    std::int64_t size = -1;
    AnsiString refusal;
};

namespace {

// Opens the source and checks it can be cut. Runs off the GUI thread: a dead network
// share can hold any of these calls.
SourceCheck CheckSource(const AnsiString& path, const AnsiString& baseName, char drive) {
    SourceCheck found;
    auto refuse = [&found](const AnsiString& text) {
        if (found.handle >= 0) FileClose(found.handle);
        found.handle = -1;
        found.refusal = text;
        return found;
    };
    if (DirectoryExists(path)) return refuse(Quoted(path) + " est un dossier, pas un fichier.");
    if (baseName.empty()) return refuse(Quoted(path) + " ne désigne pas un fichier.");

    // A socket cannot even be opened: told before trying.
    if (FileGetKindOf(path) == fkSocket) return refuse(NotARegularFileText(path, NotARegularFile(fkSocket)));

    found.handle = FileOpen(path, fmOpenRead | fmShareExclusive);
    if (found.handle < 0) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return refuse("Le fichier " + Quoted(path) + " est introuvable.");
        case ERROR_ACCESS_DENIED:
            return refuse("Vous n'avez pas le droit de lire le fichier " + Quoted(path) + ".");
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return refuse("Le fichier " + Quoted(path) +
                          " est déjà en cours de découpage dans une autre fenêtre du Morcelor.");
        default:
            return refuse("Impossible d'ouvrir le fichier " + Quoted(path) + ".");
        }
    }
    const TFileKind kind = FileGetKind(found.handle);
    const AnsiString special = kind == fkUnknown ? AnsiString() : NotARegularFile(kind);
    if (!special.empty()) return refuse(NotARegularFileText(path, special));
    // Each disk must go out for the next one, and this one could not while the source is
    // open on it.
    if (TDriveComboBox::OnRemovableMedium(path, drive))
        return refuse("Le fichier " + Quoted(path) + " est sur le disque de " + AnsiString(1, drive) +
                      ":\\ : ce disque ne pourrait pas être changé pendant le découpage.\n"
                      "Copiez d'abord le fichier sur un autre disque, puis recommencez.");
    const std::int64_t size = FileSeek(found.handle, 0, 2);
    if (size < 0) return refuse("Impossible de lire le fichier " + Quoted(path) + ".");
    FileSeek(found.handle, 0, 0);
    found.size = size;
    return found;
}

}  // namespace

void TForm1::BitBtn1Click(TObject*) {
    // A start already being checked: the button is off, but a click may be queued.
    if (!BitBtn1->Enabled()) return;
    AnsiString path = Edit1->Text;
    char name[MAXFILE];
    char ext[MAXEXT];
    fnsplit(path.c_str(), nullptr, nullptr, name, ext);
    BaseName = AnsiString(name) + ext;
    SourceHandle = -1;
    SourceSize = -1;
    if (path.empty()) {
        MessageBoxA(Handle(), "Indiquez d'abord le fichier à découper.", kTitle, MB_OK | MB_ICONSTOP);
        return;
    }
    // Off until the checks tell whether the split starts: one start at a time.
    BitBtn1->Enabled = false;
    auto found = std::make_shared<SourceCheck>();
    const char drive = DriveComboBox1->Drive;
    TThread* check = TThread::CreateAnonymousThread(
        [found, path, base = BaseName, drive] { *found = CheckSource(path, base, drive); });
    check->OnTerminate = [this, found](TObject*) { StartSplit(*found); };
    check->Resume();
}

void TForm1::StartSplit(const SourceCheck& check) {
    SourceHandle = check.handle;
    SourceSize = check.size;
    if (!check.refusal.empty()) {
        BitBtn1->Enabled = true;
        MessageBoxA(Handle(), check.refusal.c_str(), kTitle, MB_OK | MB_ICONSTOP);
        return;
    }

    ProgressBar1->Max = ProgressUnits(SourceSize, SourceSize);
    StatusBar1->SimpleText = "Découpage en cours...";
    Cursor = crHourGlass;
    AnsiString root = AnsiString(1, DriveComboBox1->Drive) + ":\\";
    BitBtn1->Enabled = false;
    BitBtn4->Enabled = true;
    PiecesDone = 0;
    DisksUsed = 0;
    SplitJob job;
    // The worker's own handle: closing SourceHandle at the end never pulls it from under
    // a read.
    job.Source = FileDuplicate(SourceHandle);
    job.Size = SourceSize;
    job.BaseName = BaseName;
    job.DriveRoot = root;
    job.EraseMedium = CheckBox1->Checked;
    SplitThread = new MorcelT(true, std::move(job));
    SplitThread->Resume();
}

void TForm1::BitBtn4Click(TObject*) {
    MorcelT* worker = SplitThread;
    if (!worker) return;
    worker->Suspend();
    // The pieces that count are those done when the question is asked.
    const int pieces = PiecesDone;
    const int disks = DisksUsed;
    int answer = MessageBoxA(Handle(), "Voulez-vous vraiment tout arreter ?", "Stoppe le découpage",
                             MB_YESNO | MB_ICONQUESTION);
    // The worker may have ended the split while the question was up.
    if (SplitThread != worker) return;
    if (answer == IDYES) {
        stopCount_ = pieces;
        stopDisks_ = disks;
        SplitFinished(this);
    } else {
        worker->Resume();
    }
}

// Ends the split exactly once. What touches the disk (the count file, the release of the
// medium) runs on a thread of its own, once the worker has let go of its files; the
// window keeps its running look until then.
void TForm1::SplitFinished(TObject*) {
    MorcelT* worker = SplitThread;
    if (!worker) return;
    worker->Suspend();
    const int count = stopCount_ >= 0 ? stopCount_ : PiecesDone;
    const int disks = stopDisks_ >= 0 ? stopDisks_ : DisksUsed;
    stopCount_ = stopDisks_ = -1;
    FileClose(SourceHandle);
    SourceHandle = -1;
    const AnsiString failure = worker->Failure();
    const AnsiString root = worker->DriveRoot;
    SplitThread = nullptr;
    const HWND owner = Handle();
    worker->Free([this, root, base = BaseName, count, disks, failure, owner] {
        auto* end = new SplitEnd(root, base, count, disks, owner);
        end->OnTerminate = [this, end, count, disks, failure](TObject*) {
            const bool written = end->CountWritten();
            end->Free();
            SplitEnded(count, disks, written, failure);
        };
        end->Resume();
    });
}

void TForm1::SplitEnded(int count, int disks, bool countWritten, const AnsiString& failure) {
    // Disks, and pieces too where a disk took several.
    const AnsiString used = IntToStr(disks) + " disques utilisés" +
                            (count != disks ? ", " + IntToStr(count) + " morceaux." : AnsiString("."));
    if (!failure.empty()) {
        StatusBar1->SimpleText = "Découpage incomplet. " + used;
    } else if (!countWritten) {
        StatusBar1->SimpleText = "Découpage terminé sans fichier de compte. " + used;
    } else {
        StatusBar1->SimpleText = "Découpage terminé. " + used;
    }
    Cursor = crDefault;
    BitBtn1->Enabled = true;
    BitBtn4->Enabled = false;
    Application->HideProgress();
    // The user looking elsewhere learns that the split has ended, and how.
    if (!Active()) Application->Notify(StatusBar1->SimpleText);
    // Told once the window is ready for another split.
    if (!failure.empty()) MessageBoxA(Handle(), failure.c_str(), kTitle, MB_OK | MB_ICONSTOP);
}
