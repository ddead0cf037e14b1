#include "RecolleT.h"

#include <platform/FileCtrl.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <algorithm>
#include <future>
#include <cctype>

namespace {

const char* const kCaption = "Recollage";
const char* const kNothingJoined = "\nRien n'a été recollé.";
// A list that size holds far more lines than six-digit piece numbers allow.
constexpr std::int64_t kLargestList = 256 * 1024 * 1024;

bool HasDriveLetter(const AnsiString& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// A small file of the set whole, from its medium; nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const AnsiString& name, std::int64_t largest, DWORD& error) {
    const int handle = FileOpen(name, fmOpenRead | fmShareDenyNone);
    if (handle < 0) {
        error = GetLastError();
        return std::nullopt;
    }
    const std::int64_t size = FileSeek(handle, 0, 2);
    std::string text;
    bool read = size >= 0 && size <= largest && FileSeek(handle, 0, 0) == 0;
    if (read) {
        text.resize(static_cast<std::size_t>(size));
        read = FileRead(handle, text.data(), static_cast<unsigned>(size)) == static_cast<int>(size);
    }
    error = read ? 0 : GetLastError();
    FileClose(handle);
    if (!read) return std::nullopt;
    return text;
}

}  // namespace

void JoinReport::Set(Result result, const AnsiString& failure) {
    std::lock_guard lock(mutex_);
    result_ = result;
    failure_ = failure;
}

void JoinReport::SetFinalName(const AnsiString& name) {
    std::lock_guard lock(mutex_);
    finalName_ = name;
}

void JoinReport::AddNote(const AnsiString& note) {
    std::lock_guard lock(mutex_);
    notes_ += (notes_.empty() ? "" : " ") + note;
}

JoinReport::Result JoinReport::Outcome() const {
    std::lock_guard lock(mutex_);
    return result_;
}

AnsiString JoinReport::Failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

AnsiString JoinReport::FinalName() const {
    std::lock_guard lock(mutex_);
    return finalName_;
}

AnsiString JoinReport::Notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
}

// At the normal priority: the join is what the user waits for, and hashing needs the
// processor as much as the disks.
RecolleT::RecolleT(bool CreateSuspended, JoinJob Job) : TThread(CreateSuspended), job_(std::move(Job)) {
    // As the split's: the window and the desktop come first, the hashing thread too (it
    // takes the worker's priority when the worker starts it).
    SetPriority(tpLower);
}

// Runs on the worker's thread, also when it unwinds after "Stoppe": the file being
// rebuilt has no name (or its hidden one goes), and the disk in the drive may be pulled out.
RecolleT::~RecolleT() {
    if (in_ >= 0) FileClose(in_);
    if (out_ >= 0) FileClose(out_);
    if (!named_ && !hiddenName_.empty()) DeleteFile(hiddenName_);
    if (OnDrive()) FlushDrive(DriveRoot());
}

AnsiString RecolleT::Quoted(const AnsiString& path) const { return "« " + path + " »"; }

void RecolleT::Fail(const AnsiString& why) {
    if (in_ >= 0) FileClose(in_);
    in_ = -1;
    if (out_ >= 0) FileClose(out_);
    out_ = -1;
    // Nothing half-made stays behind.
    if (!named_ && !hiddenName_.empty() && DeleteFile(hiddenName_)) hiddenName_.clear();
    job_.Report->Set(Result::Failed, why);
}

void RecolleT::Cancel() {
    Fail(AnsiString());
    job_.Report->Set(Result::Cancelled);
}

bool RecolleT::OnDrive() const { return HasDriveLetter(set_.Folder); }

AnsiString RecolleT::DriveRoot() const { return set_.Folder.substr(0, 3); }

AnsiString RecolleT::ShortName(int n) const { return PieceName("", set_.BaseName, n); }

AnsiString RecolleT::PieceText(const AnsiString& name, int disk) const {
    if (!OnDrive()) return name + " (dans " + set_.Folder + ")";
    return disk > 0 ? name + " (disque n°" + IntToStr(disk) + ")" : name;
}

void RecolleT::Report(const AnsiString& status, int permille, bool force) {
    if (!status.empty()) status_ = status;
    if (!force && !pace_.Due()) return;
    if (!job_.Progress) return;
    Queue([progress = job_.Progress, text = status_, permille] { progress(text, permille); });
}

void RecolleT::ReleaseDisk() {
    if (!OnDrive()) return;
    ReleaseMedium(
        DriveRoot(), kCaption,
        [this](const AnsiString& why) {
            return "Le disque de " + DriveRoot() + " n'a pas pu être libéré (" + why + ") : ne le retirez pas "
                   "encore.\nFermez ce qui l'utilise puis choisissez Réessayer, ou Annuler pour continuer sans le "
                   "libérer.";
        },
        [this] { CheckPoint(); });
}

bool RecolleT::SetEnds(int n) const { return count_ && n > *count_; }

void RecolleT::Execute() {
    if (!Start()) return;
    for (;;) {
        while (!SetEnds(next_)) {
            if (!FindPiece()) return;
            // The disk given may have ended the set, or sent the join back to an earlier piece.
            if (SetEnds(next_) || mustAsk_ || !HasPiece(next_)) continue;
            if (!CopyPiece()) return;
        }
        // A name with no room for a list: the count file is the whole set's end.
        if (list_ || !ChecksumListFits(set_.BaseName)) break;
        if (!EndWithoutList()) return;
        // The user said the set ends there.
        if (!list_) break;
    }
    Finish();
}

bool RecolleT::HasPiece(int n) const {
    return here_.Pieces.count(n) > 0 || (list_ && here_.FoldedPieces.count(n) > 0);
}

AnsiString RecolleT::PieceHere(int n) const {
    const auto own = here_.Pieces.find(n);
    return own != here_.Pieces.end() ? own->second : here_.FoldedPieces.at(n);
}

bool RecolleT::EndWithoutList() {
    const AnsiString listName = ChecksumListName("", set_.BaseName);
    for (;;) {
        CheckPoint();
        const AnsiString text =
            (notReady_ ? "Aucun disque n'est prêt dans " + DriveRoot() + ".\n" : AnsiString()) + prefix_ + "Aucune liste de sommes " + listName + " n'a été trouvée : les morceaux lus ne peuvent pas être "
            "vérifiés, et un morceau d'une autre série du même nom passerait inaperçu.\nLe fichier de compte dit que la "
            "série s'arrête au morceau " + IntToStr(*count_) + ". Est-ce bien toute la série ?\n" +
            (OnDrive() ? "Oui : recoller sans vérifier. Non : insérer le disque qui porte " + listName + "."
                       : AnsiString("Oui : recoller sans vérifier. Non : ne rien recoller."));
        prefix_.clear();
        mustAsk_ = false;
        Report("Série sans liste de sommes : en attente de votre réponse…", -1, true);
        if (MessageBoxA(nullptr, text.c_str(), kCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL) ==
            IDYES)
            return true;
        if (!OnDrive()) {
            Cancel();
            return false;
        }
        ReleaseDisk();
        Report("En attente du disque qui porte " + listName + "…", -1, true);
        const AnsiString ask = "Insérer le disque qui porte " + listName + " dans " + DriveRoot();
        if (MessageBoxA(nullptr, ask.c_str(), kCaption, MB_OKCANCEL | MB_ICONINFORMATION | MB_TASKMODAL) != IDOK) {
            Cancel();
            return false;
        }
        newDisk_ = true;
        if (LookAtDisk() == Look::Failed) return false;
        // The list rules the set from here: its count, and the pieces read checked against it.
        if (list_) return true;
    }
}

// An existing file of the final name goes only if the user says so; Non is the answer
// that Enter gives.
bool RecolleT::MayReplace() {
    const AnsiString text =
        "Le fichier " + Quoted(finalName_) + " existe déjà.\nVoulez-vous le remplacer par le fichier recollé ?";
    if (MessageBoxA(nullptr, text.c_str(), kCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL) ==
        IDYES) {
        unsigned mode = 0;
        // The file replaced keeps its mode; what replaces a link gets a new file's.
        replacedMode_ = FileGetMode(finalName_, mode) ? mode & 0777 : NewFileMode();
        return true;
    }
    const AnsiString why = "Le fichier " + Quoted(finalName_) + " existe déjà : il a été laissé tel quel, rien n'a été "
                           "recollé.";
    Fail(why);
    job_.Report->Set(Result::Cancelled, why);
    return false;
}

bool RecolleT::Start() {
    CheckPoint();
    // A file picked in a drive's folder is looked for on that drive's next disks.
    const AnsiString chosen = TDriveComboBox::DrivePathOf(job_.Chosen);
    set_ = SetNameOf(chosen);
    if (set_.BaseName.empty()) {
        // A list that lost its name's ending still says which set it is of.
        DWORD error = 0;
        const auto text = FileGetKindOf(chosen) == fkRegular ? ReadSmallFile(chosen, kLargestList, error) : std::nullopt;
        const AnsiString base = text ? SetOfListText(*text) : AnsiString();
        if (!base.empty()) {
            set_ = SetName{ExtractFilePath(chosen), base};
            chosenList_ = chosen;
        }
    }
    if (set_.BaseName.empty()) {
        Fail(Quoted(job_.Chosen) + " n'est ni un morceau (NOM.001), ni un fichier de compte (NOM.mcl), ni une "
             "liste de sommes (NOM.sha256).");
        return false;
    }
    CheckPoint();
    if (!FileExists(chosen)) {
        Fail("Le fichier " + Quoted(job_.Chosen) + " est introuvable." + kNothingJoined);
        return false;
    }
    destination_ = job_.Destination;
    if (destination_.empty()) {
        if (OnDrive()) {
            Fail("Indiquez le dossier où recoller le fichier : il ne peut pas l'être sur les disques de la série.");
            return false;
        }
        destination_ = set_.Folder.empty() ? AnsiString("./") : set_.Folder;
    }
    if (destination_.back() != '/' && destination_.back() != '\\') destination_ += '/';
    CheckPoint();
    // On the disk being read, the file would take the room of the pieces still to come,
    // and go with the disk when it is swapped.
    if (OnDrive() && PathIsInside(destination_, DriveRoot())) {
        Fail("Le dossier de destination " + Quoted(destination_) + " est sur le disque de " + DriveRoot() +
             ", dont les morceaux sont lus : choisissez un dossier sur un autre disque." + kNothingJoined);
        return false;
    }
    finalName_ = destination_ + set_.BaseName;
    job_.Report->SetFinalName(finalName_);
    if (set_.BaseName.size() > kLongestName) {
        Fail("Le nom " + Quoted(set_.BaseName) + " est trop long pour un fichier (255 octets au plus) : renommez "
             "les fichiers de la série." + kNothingJoined);
        return false;
    }
    CheckPoint();
    if (!ForceDirectories(destination_)) {
        Fail("Le dossier de destination " + Quoted(destination_) + " n'a pas pu être créé : " + LastErrorText() + ".");
        return false;
    }
    RemoveLeftovers();
    CheckPoint();
    if (DirectoryExists(finalName_)) {
        Fail(Quoted(finalName_) + " est un dossier : le fichier recollé ne peut pas prendre son nom." +
             kNothingJoined);
        return false;
    }
    if (FileExists(finalName_) || FileGetKindOf(finalName_) != fkUnknown) {
        if (!MayReplace()) return false;
        replace_ = true;
    }
    CheckPoint();
    out_ = FileCreateUnnamed(destination_, hiddenName_);
    if (out_ < 0) {
        Fail("Impossible de créer le fichier recollé dans " + Quoted(destination_) + " : " + LastErrorText() + "." +
             kNothingJoined);
        return false;
    }
    Report("Recherche des morceaux…", 0, true);
    return LookAtDisk() != Look::Failed;
}

void RecolleT::RemoveLeftovers() {
    // Where the file system has no nameless files, a join that was killed left its file
    // under a hidden name.
    TSearchRec rec;
    std::vector<AnsiString> left;
    for (int found = FindFirst(destination_ + ".morcelor-*.tmp", 0, rec); found == 0; found = FindNext(rec))
        left.push_back(destination_ + rec.Name);
    FindClose(rec);
    int removed = 0;
    for (const AnsiString& name : left) {
        CheckPoint();
        // One that another join still writes is locked, and stays.
        if (DeleteUnlockedFile(name)) ++removed;
    }
    if (removed == 1)
        job_.Report->AddNote("Le fichier temporaire d'un recollage interrompu a été effacé de " + destination_ + ".");
    else if (removed > 1)
        job_.Report->AddNote(IntToStr(removed) + " fichiers temporaires de recollages interrompus ont été effacés de " +
                             destination_ + ".");
}

RecolleT::Look RecolleT::LookAtDisk() {
    CheckPoint();
    here_ = SetFilesIn(set_.Folder, set_.BaseName);
    if (here_.List.empty()) here_.List = here_.FoldedList;
    if (here_.List.empty() && pieces_.empty()) here_.List = chosenList_;
    notReady_ = false;
    if (!here_.Read) {
        // No disk in the drive (or one not mounted yet), or one that cannot be read: it
        // holds nothing, and is asked for again, told as it is rather than as a wrong disk.
        if (OnDrive()) {
            if (GetLastError() == ERROR_NOT_READY) notReady_ = true;
            else prefix_ = "Le disque de " + DriveRoot() + " ne peut pas être lu : " + LastErrorText() + ".\n";
            return Look::Taken;
        }
        Fail("Le dossier " + Quoted(set_.Folder) + " ne peut pas être lu : " + LastErrorText() + "." + kNothingJoined);
        return Look::Failed;
    }
    std::optional<int> count;
    std::optional<SetList> list;
    std::string text;
    DWORD error = 0;
    if (!here_.CountFile.empty()) {
        CheckPoint();
        const auto bytes = ReadSmallFile(here_.CountFile, 16, error);
        if (bytes) count = CountOf(*bytes);
        if (!count) {
            Fail("Le fichier de compte " + Quoted(here_.CountFile) + " est illisible : la série ne peut pas être "
                 "recollée." + kNothingJoined);
            return Look::Failed;
        }
    }
    if (!here_.List.empty()) {
        CheckPoint();
        const auto read = ReadSmallFile(here_.List, kLargestList, error);
        // sha256sum ends every line: a last line cut short is a set's end that was being
        // written when the split was killed, not a stopped split's list.
        if (read && !read->empty() && read->back() != '\n') {
            Fail("La liste de sommes " + Quoted(here_.List) + " est coupée au milieu d'une ligne : fin de série "
                 "interrompue (le découpage a été arrêté pendant qu'il l'écrivait), la série ne peut pas être "
                 "vérifiée." + kNothingJoined);
            return Look::Failed;
        }
        if (read) list = ParseSetList(*read, set_.BaseName);
        // A stopped split lists its complete pieces, and not the whole file.
        if (list && list->Whole.empty()) {
            Fail("La série de " + Quoted(set_.BaseName) + " est incomplète : son découpage a été arrêté avant la "
                 "fin (la liste " + Quoted(here_.List) + " ne porte pas la somme du fichier entier)." +
                 kNothingJoined);
            return Look::Failed;
        }
        if (!list || !list->Count()) {
            Fail("La liste de sommes " + Quoted(here_.List) + " est illisible ou abîmée : la série ne peut pas être "
                 "vérifiée." + kNothingJoined);
            return Look::Failed;
        }
        text = *read;
    }
    if (!count && !list) return Look::Taken;
    if (count && list && *count != *list->Count()) {
        Fail("Le fichier de compte " + Quoted(here_.CountFile) + " compte " + IntToStr(*count) + " morceaux, la liste " +
             Quoted(here_.List) + " en nomme " + IntToStr(*list->Count()) + " : ils ne sont pas de la même série." +
             kNothingJoined);
        return Look::Failed;
    }
    const AnsiString otherSet = "Le disque de " + DriveRoot() + " porte " +
                                (list ? AnsiString("la liste") : AnsiString("le fichier de compte")) +
                                " d'une autre série de " + set_.BaseName;
    // The set's end is known from another disk: this one holds the same, or another set's.
    // A list rules over a count file alone, which may be an older set's.
    if (count_ && !(list && !list_)) {
        const bool same = list ? list_ && text == listText_ : *count == *count_;
        if (same) return Look::Taken;
        prefix_ = otherSet + " : il n'a pas été pris.\n";
        mustAsk_ = true;
        return Look::OtherSet;
    }
    if (list && !pieces_.empty() && text != refusedList_ &&
        std::none_of(pieces_.begin(), pieces_.end(), [&list](const PieceIn& piece) {
            const auto listed = list->Pieces.find(piece.Number);
            return listed != list->Pieces.end() && listed->second == piece.Digest;
        })) {
        // Given again, the list is the set's, and the pieces already read are not.
        refusedList_ = text;
        prefix_ = otherSet + " : elle ne correspond à aucun des morceaux déjà lus, il n'a pas été pris.\n";
        mustAsk_ = true;
        return Look::OtherSet;
    }
    if (!list) {
        // Without a list the count is all there is: a piece past it, or any piece beside a
        // count of none, tells a set that was stopped or mixed with another.
        const auto past = here_.Pieces.upper_bound(*count);
        if (past != here_.Pieces.end()) {
            Fail("Le fichier de compte " + Quoted(here_.CountFile) + " compte " + IntToStr(*count) +
                 " morceaux, mais " + Quoted(past->second) + " est là aussi : la série a été arrêtée avant la fin, "
                 "ou mêlée à une autre." + kNothingJoined);
            return Look::Failed;
        }
    }
    count_ = list ? list->Count() : count;
    list_ = std::move(list);
    listText_ = text;
    return CheckEarlierPieces() ? Look::Taken : Look::Failed;
}

bool RecolleT::AskForDisk(const AnsiString& text) {
    Report("En attente du disque qui porte " + ShortName(next_) + "…", -1, true);
    return MessageBoxA(nullptr, text.c_str(), kCaption, MB_OKCANCEL | MB_ICONINFORMATION | MB_TASKMODAL) == IDOK;
}

bool RecolleT::FindPiece() {
    for (bool again = false;; again = true) {
        CheckPoint();
        if (SetEnds(next_)) return true;
        // Worked out at each turn: a wrong piece found meanwhile sends the join back to it.
        const AnsiString name = ShortName(next_);
        if (name.empty()) {
            Fail("Le morceau n°" + IntToStr(next_) + " ne peut pas exister : les noms des morceaux n'admettent que six "
                 "chiffres.");
            return false;
        }
        if (!mustAsk_ && HasPiece(next_)) {
            if (newDisk_) ++disk_;
            newDisk_ = false;
            return true;
        }
        if (!OnDrive()) {
            const AnsiString where = set_.Folder.empty() ? AnsiString("le dossier courant") : Quoted(set_.Folder);
            if (count_)
                Fail("Le morceau " + name + " manque dans " + where + " : la série est incomplète." + kNothingJoined);
            else
                Fail("Le morceau " + name + " manque dans " + where + ", et aucun fichier de compte " + set_.BaseName +
                     ".mcl n'y dit que la série s'arrête avant lui." + kNothingJoined);
            return false;
        }
        // The disk in the drive is done with: it goes out clean before the next goes in.
        ReleaseDisk();
        const AnsiString root = DriveRoot();
        AnsiString why = prefix_;
        if (why.empty() && notReady_) why = "Aucun disque n'est prêt dans " + root + ".\n";
        else if (why.empty() && again) why = "Le disque de " + root + " ne porte pas " + name + ".\n";
        const AnsiString text =
            why + "Insérer le disque qui porte " + name +
            (count_ ? AnsiString() : " (ou, s'il n'y en a plus, celui qui porte " + set_.BaseName + ".mcl)") + " dans " +
            root;
        prefix_.clear();
        mustAsk_ = false;
        if (!AskForDisk(text)) {
            Cancel();
            return false;
        }
        newDisk_ = true;
        if (LookAtDisk() == Look::Failed) return false;
    }
}

bool RecolleT::CopyPiece() {
    const int n = next_;
    const AnsiString name = PieceHere(n);
    const AnsiString shortName = ExtractFileName(name);
    const int disk = OnDrive() ? disk_ : 0;
    CheckPoint();
    in_ = FileOpen(name, fmOpenRead | fmShareDenyNone);
    if (in_ >= 0 && FileGetKind(in_) != fkRegular) {
        Fail("Le morceau " + PieceText(shortName, disk) + " n'est pas un fichier ordinaire (un tube, un périphérique "
             "ou un lien spécial porte son nom) : il n'a pas été lu." + kNothingJoined);
        return false;
    }
    const std::int64_t size = in_ >= 0 ? FileSeek(in_, 0, 2) : -1;
    if (in_ < 0 || size < 0 || FileSeek(in_, 0, 0) != 0) {
        Fail("Le morceau " + PieceText(shortName, disk) + " ne peut pas être lu : " + LastErrorText() + "." +
             kNothingJoined);
        return false;
    }
    PieceIn piece;
    piece.Number = n;
    piece.Disk = disk;
    piece.From = FileSeek(out_, 0, 1);
    // The whole file's run as it stands before the piece, had once its thread gets there.
    std::future<TSha256> wholeBefore = hashes_.Mark(kWholeHash);
    hashes_.Set(kPieceHash, TSha256());
    const AnsiString status = "Morceau " + IntToStr(n) + (count_ && *count_ > 0 ? " sur " + IntToStr(*count_) : AnsiString()) +
                              (OnDrive() ? ", disque n°" + IntToStr(disk) : AnsiString()) + "…";
    auto permille = [this, n, size](std::uint64_t done) {
        if (!count_ || *count_ <= 0) return -1;
        const double part = size > 0 ? static_cast<double>(done) / static_cast<double>(size) : 1.0;
        return static_cast<int>((static_cast<double>(n - 1) + part) * 1000.0 / *count_);
    };
    Report(status, permille(0), true);
    const TCopyResult copy = copier_.Copy(
        in_, out_, static_cast<std::uint64_t>(size), [this] { CheckPoint(); },
        [this, &permille](std::uint64_t done) { Report(AnsiString(), permille(done), false); }, hashes_);
    FileClose(in_);
    in_ = -1;
    switch (copy.Outcome) {
    case coDone:
        break;
    case coDiskFull:
        Fail("Le dossier de destination " + Quoted(destination_) + " est plein : le fichier recollé n'y tient "
             "pas.\nLibérez de la place ou choisissez un autre dossier, puis recommencez. Rien n'a été recollé.");
        return false;
    case coFileTooLarge:
        Fail("Le dossier de destination " + Quoted(destination_) + " n'admet pas un fichier aussi gros que le "
             "fichier recollé.\nChoisissez un dossier sur un autre disque, puis recommencez." + kNothingJoined);
        return false;
    case coWriteFailed:
        Fail("L'écriture du fichier recollé dans " + Quoted(destination_) + " a échoué : " +
             DiskErrorText(copy.Error, copy.Errno) + "." + kNothingJoined);
        return false;
    case coReadFailed:
    case coSourceShort:
        Fail("La lecture du morceau " + PieceText(shortName, disk) + " a échoué : " +
             (copy.Outcome == coSourceShort ? AnsiString("il a raccourci pendant sa lecture")
                                            : DiskErrorText(copy.Error, copy.Errno)) +
             "." + kNothingJoined);
        return false;
    }
    // Known before the next piece is copied: a wrong one is asked for again at once.
    piece.Digest = hashes_.Get(kPieceHash).HexDigest();
    piece.WholeBefore = wholeBefore.get();
    pieces_.push_back(std::move(piece));
    if (list_) {
        const auto listed = list_->Pieces.find(n);
        if (listed == list_->Pieces.end() || listed->second != pieces_.back().Digest)
            return WrongPiece(pieces_.size() - 1);
    }
    ++next_;
    return true;
}

bool RecolleT::WrongPiece(std::size_t index) {
    const PieceIn& piece = pieces_[index];
    const AnsiString text = "Le morceau " + PieceText(ShortName(piece.Number), piece.Disk) +
                            " ne correspond pas à la liste de la série : il est d'une autre série, ou il a été abîmé "
                            "ou modifié.";
    if (!OnDrive()) {
        Fail(text + kNothingJoined);
        return false;
    }
    // The right piece may be on another disk of the same number: the join goes back to it.
    prefix_ = text + "\n";
    mustAsk_ = true;
    RollBack(index);
    return true;
}

void RecolleT::RollBack(std::size_t index) {
    const PieceIn& piece = pieces_[index];
    FileTruncate(out_, piece.From);
    FileSeek(out_, piece.From, 0);
    hashes_.Set(kWholeHash, piece.WholeBefore);
    next_ = piece.Number;
    disk_ = piece.Disk - 1;
    newDisk_ = true;
    pieces_.resize(index);
}

bool RecolleT::CheckEarlierPieces() {
    if (!list_) return true;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const auto listed = list_->Pieces.find(pieces_[i].Number);
        if (listed == list_->Pieces.end() || listed->second != pieces_[i].Digest) return WrongPiece(i);
    }
    return true;
}

bool RecolleT::Finish() {
    if (list_ && list_->Whole != hashes_.Get(kWholeHash).HexDigest()) {
        Fail("Le fichier recollé ne correspond pas à la somme du fichier d'origine." + AnsiString(kNothingJoined));
        return false;
    }
    Report("Enregistrement de " + set_.BaseName + "…", 1000, true);
    CheckPoint();
    if (!FileFlush(out_)) {
        Fail("L'écriture du fichier recollé dans " + Quoted(destination_) + " a échoué : " +
             DiskErrorText(GetLastError()) + "." + kNothingJoined);
        return false;
    }
    CheckPoint();
    bool named = FileNameUnnamed(out_, hiddenName_, finalName_, replace_ ? replacedMode_ : NewFileMode(), replace_);
    // Made meanwhile under that name: the user says.
    if (!named && !replace_ && GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!MayReplace()) return false;
        CheckPoint();
        named = FileNameUnnamed(out_, hiddenName_, finalName_, replacedMode_, true);
    }
    if (!named) {
        Fail("Le fichier recollé n'a pas pu prendre son nom " + Quoted(finalName_) + " : " +
             DiskErrorText(GetLastError()) + "." + kNothingJoined);
        return false;
    }
    // From here the file is there, whatever stops the worker.
    named_ = true;
    job_.Report->Set(list_ ? Result::Joined : Result::JoinedUnchecked);
    FileClose(out_);
    out_ = -1;
    FlushDirectoryOf(finalName_);
    ReleaseDisk();
    return true;
}
