#include "MorcelFN.h"

#include "FenAbout.h"
#include "MorcelT.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <climits>
#include <cstdint>

TForm1* Form1 = nullptr;

AnsiString BaseName;
int SourceHandle = 0;
int SourceSize = 0;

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

// Opens the source and checks it can be cut; on any problem the user is told why and
// nothing is left open.
bool TForm1::SourceAcceptable(const AnsiString& path) {
    auto refuse = [this](const AnsiString& text) {
        MessageBoxA(Handle(), text.c_str(), kTitle, MB_OK | MB_ICONSTOP);
        return false;
    };
    if (path.empty()) return refuse("Indiquez d'abord le fichier à découper.");
    if (DirectoryExists(path)) return refuse(Quoted(path) + " est un dossier, pas un fichier.");
    if (BaseName.empty()) return refuse(Quoted(path) + " ne désigne pas un fichier.");

    // A socket cannot even be opened: told before trying.
    if (FileGetKindOf(path) == fkSocket) return refuse(NotARegularFileText(path, NotARegularFile(fkSocket)));

    SourceHandle = FileOpen(path, fmOpenRead | fmShareExclusive);
    if (SourceHandle < 0) {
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
    const TFileKind kind = FileGetKind(SourceHandle);
    const AnsiString special = kind == fkUnknown ? AnsiString() : NotARegularFile(kind);
    if (!special.empty()) {
        FileClose(SourceHandle);
        SourceHandle = -1;
        return refuse(NotARegularFileText(path, special));
    }
    // Each disk must go out for the next one, and this one could not while the source is
    // open on it.
    const char drive = DriveComboBox1->Drive;
    if (TDriveComboBox::OnRemovableMedium(path, drive)) {
        FileClose(SourceHandle);
        SourceHandle = -1;
        return refuse("Le fichier " + Quoted(path) + " est sur le disque de " + AnsiString(1, drive) +
                      ":\\ : ce disque ne pourrait pas être changé pendant le découpage.\n"
                      "Copiez d'abord le fichier sur un autre disque, puis recommencez.");
    }
    std::int64_t size = FileSeek(SourceHandle, 0, 2);
    if (size < 0 || size > INT_MAX) {
        FileClose(SourceHandle);
        SourceHandle = -1;
        SourceSize = -1;
        if (size < 0) return refuse("Impossible de lire le fichier " + Quoted(path) + ".");
        return refuse("Le fichier " + Quoted(path) +
                      " est trop gros : le découpage est limité aux fichiers de moins de 2 Go.");
    }
    SourceSize = static_cast<int>(size);
    return true;
}

void TForm1::BitBtn1Click(TObject*) {
    AnsiString path = Edit1->Text;
    char name[MAXFILE];
    char ext[MAXEXT];
    fnsplit(path.c_str(), nullptr, nullptr, name, ext);
    BaseName = AnsiString(name) + ext;
    SourceHandle = -1;
    SourceSize = -1;
    if (!SourceAcceptable(path)) return;
    FileSeek(SourceHandle, 0, 0);

    ProgressBar1->Max = SourceSize;
    StatusBar1->SimpleText = "Découpage en cours...";
    Cursor = crHourGlass;
    AnsiString root = AnsiString(1, DriveComboBox1->Drive) + ":\\";
    BitBtn1->Enabled = false;
    BitBtn4->Enabled = true;
    SplitThread = new MorcelT(true, root);
    SplitThread->Resume();
}

void TForm1::BitBtn4Click(TObject*) {
    MorcelT* worker = SplitThread;
    if (!worker) return;
    worker->Suspend();
    // The passes that count are those done when the question is asked.
    const int passes = worker->FinishedPasses.load();
    int answer = MessageBoxA(Handle(), "Voulez-vous vraiment tout arreter ?", "Stoppe le découpage",
                             MB_YESNO | MB_ICONQUESTION);
    // The worker may have ended the split while the question was up.
    if (SplitThread != worker) return;
    if (answer == IDYES) {
        stopCount_ = passes;
        SplitFinished(this);
    } else {
        worker->Resume();
    }
}

void TForm1::SplitFinished(TObject*) {
    MorcelT* worker = SplitThread;
    if (!worker) return;
    worker->Suspend();
    // Never the worker's own counter: it may still be moving on to the next pass.
    const int count = stopCount_ >= 0 ? stopCount_ : worker->FinishedPasses.load();
    stopCount_ = -1;
    FileClose(SourceHandle);
    SourceHandle = -1;

    // The count file must reach the disk: a failure is told, and the disk asked again.
    AnsiString countName = CountFileName(worker->DriveRoot, BaseName);
    bool countWritten = false;
    for (;;) {
        unsigned char bytes[4] = {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
                                  static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 24)};
        int handle = FileCreate(countName);
        bool ok = handle >= 0 && FileWrite(handle, bytes, 4) == 4 && FileFlush(handle);
        DWORD error = ok ? 0 : GetLastError();
        if (handle >= 0) FileClose(handle);
        // The error told is the one of the step that failed.
        if (ok && !FlushDirectoryOf(countName)) {
            ok = false;
            error = GetLastError();
        }
        if (ok) { countWritten = true; break; }
        if (handle >= 0) DeleteFile(countName);
        // A name the disk refuses is refused by any disk of its kind: no retry.
        if (error == ERROR_INVALID_NAME) break;
        AnsiString text = "Le fichier " + countName + " n'a pas pu être écrit : " + DiskErrorText(error) +
                          ".\nRemettez la disquette n°" + IntToStr(count > 0 ? count : 1) +
                          ", ou un autre disque qui a de la place, dans " + worker->DriveRoot +
                          " puis choisissez Réessayer.";
        if (MessageBoxA(Handle(), text.c_str(), kTitle, MB_RETRYCANCEL | MB_ICONWARNING) != IDRETRY) break;
    }

    FlushDrive(worker->DriveRoot);
    AnsiString failure = worker->Failure();
    SplitThread = nullptr;
    worker->Free();

    if (!failure.empty()) {
        StatusBar1->SimpleText = "Découpage incomplet. " + IntToStr(count) + " disques utilisés.";
    } else if (!countWritten) {
        StatusBar1->SimpleText = "Découpage terminé sans fichier de compte. " + IntToStr(count) + " disques utilisés.";
    } else {
        StatusBar1->SimpleText = "Découpage terminé. " + IntToStr(count) + " disques utilisés.";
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
