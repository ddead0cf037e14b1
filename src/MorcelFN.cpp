#include "MorcelFN.h"

#include "DiskSteps.h"
#include "FenAbout.h"
#include "MorcelT.h"
#include "Morcelor.h"
#include "SetEnd.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>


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
    // Closing never asks, but a disk mid-write is left in order first.
    Application->OnShutdown = [this](TObject* sender) { CloseSplit(sender); };
    // Nor waits for good on a disk that does not answer.
    Application->OnShutdownStalled = [this] { return StalledEnd(); };
    // After "--", a name that starts with '-' is a file too.
    if (const StartOptions options = CommandLineOptions(); !options.file.empty()) Edit1->Text = options.file;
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
    // The drive's writer lock, held until the end of the split.
    int driveLock = -1;
    // The drive's folder is among the system's files: the user is asked first.
    bool systemDrive = false;
};

namespace {

// Opens the source and checks it can be cut. Runs off the GUI thread: a dead network
// share can hold any of these calls.
SourceCheck CheckSource(const AnsiString& path, const AnsiString& baseName, char drive) {
    SourceCheck found;
    auto refuse = [&found](const AnsiString& text) {
        if (found.handle >= 0) FileClose(found.handle);
        found.handle = -1;
        UnlockDrive(found.driveLock);
        found.driveLock = -1;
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
    // A set of no piece would be a count file alone on whatever disk is in the drive.
    if (size == 0) return refuse("Le fichier " + Quoted(path) + " est vide : il n'y a rien à découper.");
    FileSeek(found.handle, 0, 0);
    // Two splits on one drive would remove each other's count files and release the
    // medium under each other.
    const AnsiString root = AnsiString(1, drive) + ":\\";
    const TDriveLock lock = LockDrive(root);
    switch (lock.State) {
    case dlHeld: found.driveLock = lock.Handle; break;
    case dlBusy:
        return refuse("Le disque de " + root + " est déjà en cours d'écriture par un autre découpage du Morcelor" +
                      DriveLockHolderText(lock) + ".\nAttendez la fin de celui-ci, ou choisissez une autre unité.");
    case dlFailed:
        // Without the lock nothing keeps another split off the disk: no split at all.
        return refuse("Le disque de " + root + " n'a pas pu être réservé pour ce découpage (" +
                      SysErrorMessage(lock.Error) + ").\nChoisissez une autre unité.");
    }
    found.size = size;
    found.systemDrive = TDriveComboBox::HoldsSystemDirectory(drive);
    return found;
}

}  // namespace

void TForm1::BitBtn1Click(TObject*) {
    // A start already being checked: the button is off, but a click may be queued.
    if (!BitBtn1->Enabled()) return;
    AnsiString path = Edit1->Text;
    // The name whole, however long its folder: a set is named after it.
    BaseName = ExtractFileName(path);
    SourceHandle = -1;
    SourceSize = -1;
    if (path.empty()) {
        MessageBoxA(Handle(), "Indiquez d'abord le fichier à découper.", kTitle, MB_OK | MB_ICONSTOP);
        return;
    }
    const char drive = DriveComboBox1->Drive;
    if (!drive) {
        MessageBoxA(Handle(), "Choisissez d'abord l'unité où écrire les morceaux.", kTitle, MB_OK | MB_ICONSTOP);
        return;
    }
    // Off until the checks tell whether the split starts: one start at a time.
    BitBtn1->Enabled = false;
    auto found = std::make_shared<SourceCheck>();
    TThread* check = TThread::CreateAnonymousThread(
        [found, path, base = BaseName, drive] { *found = CheckSource(path, base, drive); });
    check->OnTerminate = [this, found](TObject*) { StartSplit(*found); };
    check->Resume();
}

void TForm1::StartSplit(const SourceCheck& check) {
    SourceHandle = check.handle;
    SourceSize = check.size;
    // Let go off the GUI thread, as at the end of a split.
    auto release = [this, lock = check.driveLock](std::function<void()> then) {
        TThread* thread = TThread::CreateAnonymousThread([source = SourceHandle, lock] {
            FileClose(source);
            UnlockDrive(lock);
        });
        SourceHandle = -1;
        thread->OnTerminate = [then](TObject*) { then(); };
        thread->Resume();
    };
    if (closing_) {
        release([] { Application->EndShutdown(); });
        return;
    }
    if (check.refusal.empty() && check.systemDrive) {
        const AnsiString text = "L'unité " + AnsiString(1, DriveComboBox1->Drive) +
                                ":\\ contient des dossiers du système.\nVoulez-vous vraiment y écrire les morceaux ?";
        if (MessageBoxA(Handle(), text.c_str(), kTitle, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
            release([this] {
                if (closing_) Application->EndShutdown();
                else BitBtn1->Enabled = true;
            });
            return;
        }
    }
    driveLock_ = check.driveLock;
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
    int answer = MessageBoxA(Handle(), "Voulez-vous vraiment tout arreter ?", "Stoppe le découpage",
                             MB_YESNO | MB_ICONQUESTION);
    // The worker may have ended the split while the question was up.
    if (SplitThread != worker) return;
    if (answer == IDYES) {
        // The end may take a while (a slow flush, an unmount): the user sees it under way.
        StatusBar1->SimpleText = "Arrêt en cours…";
        BitBtn4->Enabled = false;
        SplitFinished(this);
    } else {
        worker->Resume();
    }
}

// Ends the split exactly once. What touches the disk (the pieces no count names, the
// count file, the release of the medium) runs on a thread of its own, once the worker
// has let go of its files; the window keeps its running look until then.
void TForm1::SplitFinished(TObject*) {
    MorcelT* worker = SplitThread;
    if (!worker) return;
    worker->Suspend();
    SplitEnd::Work work;
    // Closed by the end's thread: a close on a network share can wait on the server.
    work.Source = SourceHandle;
    SourceHandle = -1;
    const AnsiString failure = worker->Failure();
    work.DriveRoot = worker->DriveRoot;
    work.BaseName = BaseName;
    // Read by the end once the worker is gone: what the disks hold then.
    work.Tally = worker->Tally();
    endTally_ = work.Tally;
    endRoot_ = work.DriveRoot;
    work.Unconfirmed = worker->AwaitsDisk();
    work.WriteCount = !closing_;
    work.Owner = Handle();
    work.DriveLock = driveLock_;
    driveLock_ = -1;
    SplitThread = nullptr;
    ending_ = true;
    worker->Free([this, work, failure] {
        auto* end = new SplitEnd(work);
        end->OnTerminate = [this, end, failure](TObject*) {
            const SplitEnd::Result result = end->Outcome();
            end->Free();
            SplitEnded(result, failure);
        };
        end->Resume();
    });
}

void TForm1::CloseSplit(TObject*) {
    closing_ = true;
    // Where the source lies: should the end not come, it tells whether that folder or the
    // drive does not answer.
    if (const AnsiString source = Edit1->Text; SplitThread || ending_ || !BitBtn1->Enabled())
        probe_ = std::make_shared<PlaceProbe>(std::vector<AnsiString>{ExtractFilePath(source)});
    if (SplitThread) {
        StatusBar1->SimpleText = "Arrêt en cours…";
        SplitFinished(this);
        return;
    }
    // An end already under way, or the source's checks, finish first.
    if (ending_ || !BitBtn1->Enabled()) {
        StatusBar1->SimpleText = "Arrêt en cours…";
        return;
    }
    Application->EndShutdown();
}

AnsiString TForm1::StalledEnd() const {
    const AnsiString root = !endRoot_.empty() ? endRoot_ : AnsiString(1, DriveComboBox1->Drive) + ":\\";
    const std::vector<AnsiString> silent = probe_ ? probe_->Unanswered() : std::vector<AnsiString>();
    const AnsiString what = silent.empty() ? "le disque de " + root : "le dossier " + Quoted(silent.front());
    AnsiString text = (silent.empty() ? "Le disque de " + root : "Le dossier " + Quoted(silent.front())) +
                      " ne répond pas : le découpage ne peut pas s'arrêter proprement.";
    // What no count names may stay on the disk, the piece being written among it.
    std::vector<AnsiString> left;
    if (endTally_) {
        const SplitTally::State state = endTally_->Read();
        for (const AnsiString& name : state.Uncounted) left.push_back(ExtractFileName(name));
        if (state.SetEndUncounted) {
            left.push_back(CountFileName("", BaseName));
            left.push_back(ChecksumListName("", BaseName));
        }
        if (left.empty() && state.WholeDigest.empty()) left.push_back(PieceName("", BaseName, state.Pieces + 1));
    }
    if (!left.empty()) {
        AnsiString names;
        for (std::size_t i = 0; i < left.size(); ++i)
            names += (i == 0 ? "" : i + 1 == left.size() ? " et " : ", ") + Quoted(left[i]);
        const bool one = left.size() == 1;
        text += "\nSur le disque de " + root + (one ? " peut rester " : " peuvent rester ") + names +
                (one ? ", qu'aucun fichier de compte ne compte : effacez-le" : ", qu'aucun fichier de compte ne compte : effacez-les") +
                " quand le disque répondra.";
    }
    text += "\nLe disque est peut-être encore monté : éjectez-le avant de le retirer.";
    return text + QuitAnywayText(what);
}

void TForm1::SplitEnded(const SplitEnd::Result& result, const AnsiString& failure) {
    const int count = result.Pieces;
    const int disks = result.Disks;
    const bool countWritten = result.CountWritten;
    const bool released = result.Released;
    ending_ = false;
    if (closing_) {
        Application->EndShutdown();
        return;
    }
    // Disks, and pieces too where a disk took several.
    const AnsiString used = IntToStr(disks) + " disques utilisés" +
                            (count != disks ? ", " + IntToStr(count) + " morceaux." : AnsiString("."));
    // A set that is not whole says so, and where its count file lies, if anywhere.
    const AnsiString where = countWritten && result.CountDisk > 0
                                 ? " Le fichier de compte est sur la disquette n°" + IntToStr(result.CountDisk) + "."
                                 : AnsiString(" Aucun fichier de compte n'a été écrit.");
    AnsiString status = !failure.empty()   ? "Découpage incomplet. " + used + where
                        : !result.Complete ? "Découpage arrêté : la série est incomplète. " + used + where
                        : !countWritten    ? "Découpage terminé sans fichier de compte. " + used
                                           : "Découpage terminé. " + used;
    // The user must not pull out a disk that is still mounted.
    if (!released) status += " Le disque n'a pas pu être libéré : éjectez-le avant de le retirer.";
    StatusBar1->SimpleText = status;
    Cursor = crDefault;
    BitBtn1->Enabled = true;
    BitBtn4->Enabled = false;
    Application->HideProgress();
    // The user looking elsewhere learns that the split has ended, and how.
    if (!Active()) Application->Notify(StatusBar1->SimpleText);
    // Told once the window is ready for another split.
    if (!failure.empty()) MessageBoxA(Handle(), failure.c_str(), kTitle, MB_OK | MB_ICONSTOP);
}

SplitEnd::SplitEnd(Work work) : TThread(true), work_(std::move(work)) {}

void SplitEnd::Execute() {
    FileClose(work_.Source);
    // A format of the drive that the split left running ends before the disk is touched.
    SHFormatDriveWait();
    // The worker is gone: what the disks hold is final.
    const SplitTally::State state = work_.Tally ? work_.Tally->Read() : SplitTally::State();
    result_.Pieces = state.Pieces;
    result_.Disks = state.Disks;
    result_.Complete = !state.WholeDigest.empty();
    // A piece that no count names must not lie beside the count file, nor a count file and
    // a list that the worker wrote before its last disk counted: they would name pieces
    // just removed.
    bool removed = true;
    for (const AnsiString& name : state.Uncounted)
        if (!DeleteFile(name) && GetLastError() != ERROR_FILE_NOT_FOUND) removed = false;
    if (!state.Uncounted.empty() && !FlushDirectoryOf(state.Uncounted.front())) removed = false;
    if (state.SetEndUncounted && !RemoveSetEnd(work_.DriveRoot, work_.BaseName)) removed = false;
    if (!removed && !state.Uncounted.empty() && work_.WriteCount) {
        const AnsiString text = "Des morceaux non comptés n'ont pas pu être effacés du disque de " +
                                work_.DriveRoot + " : seuls les morceaux 1 à " + IntToStr(state.Pieces) +
                                " appartiennent au découpage.";
        MessageBoxA(work_.Owner, text.c_str(), "Le Morcelor", MB_OK | MB_ICONWARNING);
    }
    if (state.SetEnd) {
        result_.CountWritten = true;
        result_.CountDisk = state.Disks;
    } else if (work_.WriteCount && state.Pieces > 0 &&
               // A stopped set without a list would pass for a whole one.
               (result_.Complete || ChecksumListFits(work_.BaseName))) {
        PlaceSetEnd(state);
    }
    result_.Released = FlushDrive(work_.DriveRoot) || GetLastError() == ERROR_NOT_SUPPORTED;
    // Another split may now write to the drive.
    UnlockDrive(work_.DriveLock);
}

namespace {

// The disk in a drive, as the end of a split sees it.
struct DriveLook {
    bool Ready = false;
    bool Room = false;   // for the count file and the list
    int SetDisk = 0;     // the disk of the set it is, 0 for none
};

DriveLook LookAtDrive(const AnsiString& root, const AnsiString& baseName, const SplitTally::State& state) {
    DriveLook look;
    std::uint64_t free = 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    look.Ready = GetDiskFreeSpaceExA(root.c_str(), &free, nullptr, nullptr) &&
                 GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters);
    if (!look.Ready) return look;
    const std::uint64_t unit = std::uint64_t(sectorsPerCluster) * bytesPerSector;
    look.Room = free >= SetEndRoom(baseName, unit, state.Pieces);
    look.SetDisk = SetDiskIn(root, baseName, state, true);
    return look;
}

}  // namespace

void SplitEnd::PlaceSetEnd(const SplitTally::State& state) {
    const int count = state.Pieces;
    const AnsiString list = ChecksumList(work_.BaseName, state.Digests, result_.Complete ? state.WholeDigest : AnsiString());
    const AnsiString root = work_.DriveRoot;
    const AnsiString stopped =
        result_.Complete ? AnsiString() : "Le découpage s'arrête après la disquette n°" + IntToStr(state.Disks) + ".\n";
    // Stopped while the next disk was asked for: the disk in the drive may be one the user
    // never confirmed. Nothing goes on it unasked.
    bool confirmed = !work_.Unconfirmed;
    for (;;) {
        const DriveLook look = LookAtDrive(root, work_.BaseName, state);
        // Only the set's last disk, or a disk that is none of the set's, takes them.
        const bool fits = look.Ready && look.Room && (look.SetDisk == 0 || look.SetDisk == state.Disks);
        const int disk = look.SetDisk != 0 ? look.SetDisk : state.Disks + 1;
        if (!fits) {
            // Out of the drive, clean, before another goes in.
            FlushDrive(root);
            const AnsiString text =
                stopped +
                (look.Ready ? "Le disque qui est dans " + root + " n'a pas de place pour le fichier de compte et la "
                                  "liste, ou porte déjà des morceaux de ce découpage.\n"
                            : "Aucun disque n'est prêt dans " + root + ".\n") +
                "Insérez un disque qui a de la place pour eux (il deviendra la disquette n°" +
                IntToStr(state.Disks + 1) + "), puis choisissez OK, ou Annuler pour ne pas les écrire.";
            if (MessageBoxA(work_.Owner, text.c_str(), "Le Morcelor", MB_OKCANCEL | MB_ICONINFORMATION) != IDOK) return;
            confirmed = true;
            continue;
        }
        if (!confirmed) {
            const AnsiString text = stopped + "Le fichier de compte et la liste vont être écrits sur " +
                                    (look.SetDisk != 0 ? "la disquette n°" + IntToStr(disk) + ", qui est dans " + root
                                                       : "le disque qui est dans " + root +
                                                             ", qui devient la disquette n°" + IntToStr(disk)) +
                                    ".\nChoisissez OK, ou Annuler pour ne pas les écrire.";
            if (MessageBoxA(work_.Owner, text.c_str(), "Le Morcelor", MB_OKCANCEL | MB_ICONINFORMATION) != IDOK) return;
            confirmed = true;
            continue;
        }
        const SetEndWrite end = WriteSetEnd(root, work_.BaseName, count, list, {});
        if (end.Written) {
            result_.CountWritten = true;
            result_.CountDisk = disk;
            // A disk of its own is one more of the set.
            result_.Disks = std::max(result_.Disks, disk);
            return;
        }
        // A name the disk refuses is refused by any disk of its kind: no retry.
        if (!end.ReadBack && end.Error == ERROR_INVALID_NAME) return;
        const AnsiString why = end.ReadBack && end.Error == 0
                                   ? AnsiString("sa relecture ne correspond pas, le disque est défectueux")
                                   : DiskErrorText(end.Error);
        FlushDrive(root);
        const AnsiString text = "Le fichier " + end.Failed + " n'a pas pu être écrit : " + why +
                                ".\nInsérez dans " + root +
                                " un disque qui a de la place pour le fichier de compte et la liste, puis choisissez "
                                "Réessayer.";
        if (MessageBoxA(work_.Owner, text.c_str(), "Le Morcelor", MB_RETRYCANCEL | MB_ICONWARNING) != IDRETRY) return;
    }
}
