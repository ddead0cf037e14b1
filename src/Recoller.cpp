/*
 * Runs one join at a time from the form: the chosen name is looked for on a helper thread, then a
 * RecolleT is created suspended, wired up and resumed, and its progress and end come back as
 * callbacks. JoinThread points to the worker only while the form still counts it as its own; a
 * stop, a normal end and a shutdown each clear it before calling Free. BitBtn1 stays disabled for
 * longer, from the search until JoinEnded, so it also covers a worker on its way out. Once
 * closing_ is set, the callbacks still to come end the shutdown instead of updating the window.
 */
#include "Recoller.h"

#include "Morcelor.h"
#include "RecolleT.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <memory>
#include <vector>

TFenRecoller* FenRecoller = nullptr;

namespace {

const char* const kTitle = "Le Morcelor — Recoller";

// Judges the form of the path alone: "a:\" passes with its three characters, a bare "a:" does not.
bool IsDrivePath(const AnsiString& path) {
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

}  // namespace

TFenRecoller::TFenRecoller(TComponent* Owner) : TForm(Owner) { InitFromResource("TFENRECOLLER"); }

void TFenRecoller::DeclareBindings(FormBindings& b) {
    b.field("Label1", Label1);
    b.field("Edit1", Edit1);
    b.field("Button1", Button1);
    b.field("Label2", Label2);
    b.field("Edit2", Edit2);
    b.field("Button2", Button2);
    b.field("ProgressBar1", ProgressBar1);
    b.field("BitBtn1", BitBtn1);
    b.field("BitBtn4", BitBtn4);
    b.field("BitBtn3", BitBtn3);
    b.field("StatusBar1", StatusBar1);
    b.field("OpenDialog1", OpenDialog1);
    b.handler("FormCreate", this, &TFenRecoller::FormCreate);
    b.handler("Button1Click", this, &TFenRecoller::Button1Click);
    b.handler("Button2Click", this, &TFenRecoller::Button2Click);
    b.handler("BitBtn1Click", this, &TFenRecoller::BitBtn1Click);
    b.handler("BitBtn4Click", this, &TFenRecoller::BitBtn4Click);
    b.handler("BitBtn3Click", this, &TFenRecoller::BitBtn3Click);
}

void TFenRecoller::FormCreate(TObject*) {
    // CloseJoin either ends the shutdown at once or leaves that to a callback still to come.
    Application->OnShutdown = [this](TObject* sender) { CloseJoin(sender); };
    // Nor waits for good on a folder or a disk that does not answer.
    Application->OnShutdownStalled = [this] { return StalledEnd(); };
    // morcelor --recoller [FILE] [--vers DIR], in any order after the first.
    const StartOptions options = CommandLineOptions();
    Edit1->Text = options.file;
    Edit2->Text = options.folder;
    // Short enough for the window's width: the label above says the rest.
    StatusBar1->SimpleText = "Choisissez un morceau, son compte ou sa liste.";
}

void TFenRecoller::Button1Click(TObject*) {
    if (OpenDialog1->Execute()) Edit1->Text = OpenDialog1->FileName;
}

void TFenRecoller::Button2Click(TObject*) {
    // The dialog works on a copy, so a cancelled choice leaves Edit2 as it was.
    AnsiString folder = Edit2->Text;
    if (SelectDirectory("Choisir le dossier où recoller le fichier", this, folder)) Edit2->Text = folder;
}

void TFenRecoller::BitBtn3Click(TObject*) { Close(); }

void TFenRecoller::BitBtn1Click(TObject*) {
    // Both tests are needed: while the file is looked for, or while a stopped worker unwinds,
    // JoinThread is null and only the disabled button tells.
    if (JoinThread || !BitBtn1->Enabled()) return;
    const AnsiString chosen = Edit1->Text;
    if (chosen.empty()) {
        MessageBoxA(Handle(), "Indiquez d'abord un morceau de la série, son fichier de compte ou sa liste.", kTitle,
                    MB_OK | MB_ICONSTOP);
        return;
    }
    // Off until the file is found: one start at a time. Looked for off the GUI thread,
    // where a folder that does not answer holds no window. A drive's path is not: its
    // disk may be out, and the join asks for it.
    BitBtn1->Enabled = false;
    const bool onDrive = IsDrivePath(chosen);
    // Shared because the helper thread writes it and OnTerminate reads it later. It starts true so
    // that a drive's path, which is not looked for, goes on to the join.
    auto found = std::make_shared<bool>(true);
    TThread* look = TThread::CreateAnonymousThread([found, chosen, onDrive] {
        if (!onDrive) *found = FileExists(chosen);
    });
    // The name is captured by value: editing Edit1 during the search does not change which file is
    // joined.
    look->OnTerminate = [this, found, chosen](TObject*) { StartJoin(chosen, *found); };
    look->Resume();
}

void TFenRecoller::StartJoin(const AnsiString& chosen, bool found) {
    // The program was closed during the search. CloseJoin found no worker but a disabled button,
    // and left the end of the shutdown to this call.
    if (closing_) {
        Application->EndShutdown();
        return;
    }
    if (!found) {
        BitBtn1->Enabled = true;
        const AnsiString text = "Le fichier « " + chosen + " » est introuvable.";
        MessageBoxA(Handle(), text.c_str(), kTitle, MB_OK | MB_ICONSTOP);
        return;
    }
    ProgressBar1->Position = 0;
    StatusBar1->SimpleText = "Recollage en cours...";
    Cursor = crHourGlass;
    BitBtn1->Enabled = false;
    BitBtn4->Enabled = true;
    JoinJob job;
    job.Chosen = chosen;
    // Read now rather than when the button was pressed, so a folder changed during the search
    // counts.
    job.Destination = Edit2->Text;
    // The raw pointer is taken before the job is moved into the worker. It is only compared, not
    // dereferenced, so a late call may outlive the report it names.
    job.Progress = [this, report = job.Report.get()](const AnsiString& status, int permille) {
        // Queued: the join may have ended, or another begun, since.
        if (JoinThread && JoinThread->Report().get() == report) JoinProgress(status, permille);
    };
    // Created suspended so that OnTerminate is in place before the worker can end.
    JoinThread = new RecolleT(true, std::move(job));
    JoinThread->OnTerminate = [this](TObject* sender) { JoinFinished(sender); };
    JoinThread->Resume();
}

void TFenRecoller::JoinProgress(const AnsiString& status, int permille) {
    if (!status.empty() && StatusBar1->SimpleText() != status) StatusBar1->SimpleText = status;
    // At -1 the bar keeps its place. Otherwise it takes the per mille as it is, while ShowProgress
    // gets a fraction: 250 becomes 0.25.
    if (permille >= 0) {
        ProgressBar1->Position = permille;
        Application->ShowProgress(permille / 1000.0);
    }
}

void TFenRecoller::BitBtn4Click(TObject*) {
    RecolleT* worker = JoinThread;
    if (!worker) return;
    // The worker is held while the question is up; each answer must then lead to Resume or Free.
    worker->Suspend();
    const int answer = MessageBoxA(Handle(), "Voulez-vous vraiment arrêter le recollage ?", "Stoppe le recollage",
                                   MB_YESNO | MB_ICONQUESTION);
    // The worker may have ended the join while the question was up.
    if (JoinThread != worker) return;
    if (answer != IDYES) {
        worker->Resume();
        return;
    }
    // Cleared before Free: progress still queued is then dropped, and JoinFinished returns at its
    // null test.
    JoinThread = nullptr;
    StatusBar1->SimpleText = "Arrêt du recollage...";
    BitBtn4->Enabled = false;
    // The worker unwinds at its next chunk, and removes what it wrote on its way out; the
    // file may have got its name just before.
    worker->Free([this, report = worker->Report()] {
        // The captured shared pointer keeps the report readable once the worker is gone. An empty
        // text means no outcome was set, hence the wording for a plain stop; a failure after a
        // stop shows in the status bar without a message box.
        const AnsiString status = EndText(*report);
        JoinEnded(status.empty() ? AnsiString("Recollage arrêté : aucun fichier n'a été créé.") : status, AnsiString());
    });
}

// Running gives an empty text so that each caller supplies its own wording. Cancelled and Failed
// return at once; only the two joined outcomes go on to have the notes appended.
AnsiString TFenRecoller::EndText(const JoinReport& report) {
    const AnsiString name = report.FinalName();
    AnsiString status;
    switch (report.Outcome()) {
    case JoinReport::Result::Joined:
        status = "Recollage terminé : " + name + " est vérifié.";
        break;
    case JoinReport::Result::JoinedUnchecked:
        status = "Recollage terminé : " + name + " n'a pas pu être vérifié, la série n'a pas de liste de sommes.";
        break;
    case JoinReport::Result::Cancelled:
        return "Recollage annulé.";
    case JoinReport::Result::Failed:
        return "Recollage impossible : aucun fichier n'a été créé.";
    case JoinReport::Result::Running:
        return AnsiString();
    }
    const AnsiString notes = report.Notes();
    return notes.empty() ? status : status + " " + notes;
}

void TFenRecoller::JoinFinished(TObject*) {
    RecolleT* worker = JoinThread;
    // Null when a stop or the shutdown has already let go of the worker and given Free its own
    // callback.
    if (!worker) return;
    JoinThread = nullptr;
    const std::shared_ptr<const JoinReport> report = worker->Report();
    AnsiString status = EndText(*report);
    // A worker that ended without setting an outcome is reported as a failure.
    if (status.empty()) status = "Recollage impossible : aucun fichier n'a été créé.";
    const AnsiString failure = report->Failure();
    worker->Free([this, status, failure] { JoinEnded(status, failure); });
}

void TFenRecoller::JoinEnded(const AnsiString& status, const AnsiString& failure) {
    if (closing_) {
        Application->EndShutdown();
        return;
    }
    StatusBar1->SimpleText = status;
    Cursor = crDefault;
    BitBtn1->Enabled = true;
    BitBtn4->Enabled = false;
    Application->HideProgress();
    if (!Active()) Application->Notify(status);
    // Last, because the box blocks: by then the buttons, the cursor and the status already show
    // the end.
    if (!failure.empty()) MessageBoxA(Handle(), failure.c_str(), kTitle, MB_OK | MB_ICONSTOP);
}

// Three cases: with a worker, Free ends the shutdown once it is gone; with none but BitBtn1
// disabled, StartJoin or JoinEnded will do it; with neither, it ends here.
void TFenRecoller::CloseJoin(TObject*) {
    closing_ = true;
    RecolleT* worker = JoinThread;
    if (worker || !BitBtn1->Enabled()) {
        // Should the end not come, these tell which folder does not answer.
        std::vector<AnsiString> places{DestinationFolder()};
        if (!IsDrivePath(Edit1->Text)) places.push_back(Edit1->Text);
        probe_ = std::make_shared<PlaceProbe>(places);
    }
    if (!worker) {
        // A join whose worker is on its way out ends the program once gone.
        if (BitBtn1->Enabled()) Application->EndShutdown();
        return;
    }
    JoinThread = nullptr;
    worker->Free([] { Application->EndShutdown(); });
}

AnsiString TFenRecoller::DestinationFolder() const {
    const AnsiString folder = Edit2->Text;
    return folder.empty() ? ExtractFilePath(Edit1->Text) : folder;
}

AnsiString TFenRecoller::StalledEnd() const {
    const AnsiString destination = DestinationFolder();
    const AnsiString chosen = Edit1->Text;
    // No probe exists when nothing was under way at closing, and the list is then empty.
    const std::vector<AnsiString> silent = probe_ ? probe_->Unanswered() : std::vector<AnsiString>();
    AnsiString place;
    // The first silent place is named, by its folder when it is the chosen file itself. With none
    // silent, a drive path gives its first three characters, as "a:\" for "a:\film.001"; failing
    // that, the destination is named.
    if (!silent.empty()) place = "dossier « " + (silent.front() == chosen ? ExtractFilePath(silent.front()) : silent.front()) + " »";
    else if (IsDrivePath(chosen)) place = "disque de " + chosen.substr(0, 3);
    else place = "dossier « " + destination + " »";
    return "Le " + place + " ne répond pas : le recollage ne peut pas s'arrêter proprement.\n"
           "Le fichier recollé n'a pas encore de nom ; dans « " + destination +
           " » peut rester un fichier caché « .morcelor-XXXXXXXX.tmp », que le prochain recollage vers ce dossier "
           "effacera." + QuitAnywayText("le " + place);
}
