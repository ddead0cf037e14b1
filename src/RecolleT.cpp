#include "RecolleT.h"

#include "MorcelT.h"
#include "Recoller.h"

#include <platform/FileCtrl.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

const char* const kCaption = "Recollage";

// The window follows a piece at this pace at most.
constexpr auto kReportEvery = std::chrono::milliseconds(100);
// A chunk takes about this long at most, so that "Stoppe" is answered as soon, on a
// floppy as on a fast disk.
constexpr auto kChunkTime = std::chrono::milliseconds(250);
constexpr std::size_t kSmallestChunk = 16 * 1024;
constexpr std::size_t kLargestChunk = 4 * 1024 * 1024;
// A list that size holds far more lines than six-digit piece numbers allow.
constexpr std::int64_t kLargestList = 256 * 1024 * 1024;

AnsiString Quoted(const AnsiString& path) { return "« " + path + " »"; }

bool HasDriveLetter(const AnsiString& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool EqualsIgnoringCase(const AnsiString& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

}  // namespace

SetName SetNameOf(const AnsiString& path) {
    SetName set;
    char drive[MAXDRIVE];
    char dir[MAXDIR];
    char name[MAXFILE];
    char ext[MAXEXT];
    fnsplit(path.c_str(), drive, dir, name, ext);
    const AnsiString extension = ext;
    bool ofSet = EqualsIgnoringCase(extension, ".mcl") || EqualsIgnoringCase(extension, ".sha256");
    // A piece: three to six digits.
    if (!ofSet && extension.size() >= 4 && extension.size() <= 7)
        ofSet = std::all_of(extension.begin() + 1, extension.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
    if (!ofSet || name[0] == '\0') return set;
    set.Folder = AnsiString(drive) + dir;
    set.BaseName = name;
    return set;
}

std::optional<std::map<AnsiString, AnsiString>> ParseChecksumList(const std::string& text) {
    std::map<AnsiString, AnsiString> digests;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const bool escaped = line[0] == '\\';
        if (escaped) line.erase(0, 1);
        if (line.size() < 67 || !std::all_of(line.begin(), line.begin() + 64, IsHexDigit) || line[64] != ' ' ||
            (line[65] != ' ' && line[65] != '*'))
            return std::nullopt;
        AnsiString digest = line.substr(0, 64);
        for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        AnsiString name;
        for (std::size_t i = 66; i < line.size(); ++i) {
            if (!escaped || line[i] != '\\') {
                name += line[i];
                continue;
            }
            if (++i == line.size()) return std::nullopt;
            switch (line[i]) {
            case '\\': name += '\\'; break;
            case 'n': name += '\n'; break;
            case 'r': name += '\r'; break;
            default: return std::nullopt;
            }
        }
        digests[name] = digest;
    }
    return digests;
}

AnsiString TemporaryJoinName(const AnsiString& destination, const AnsiString& baseName) {
    return destination + "." + baseName + ".recollage";
}

// At the normal priority: the join is what the user waits for, and hashing needs the
// processor as much as the disks.
RecolleT::RecolleT(bool CreateSuspended, JoinJob Job) : TThread(CreateSuspended), job_(std::move(Job)) {
    OnTerminate = [](TObject* sender) { FenRecoller->JoinFinished(sender); };
}

// Runs on the worker's thread, also when it unwinds after "Stoppe": nothing is left
// under the temporary name, and the disk in the drive may be pulled out.
RecolleT::~RecolleT() {
    if (in_ >= 0) FileClose(in_);
    if (out_ >= 0) FileClose(out_);
    if (created_ && !renamed_) DeleteFile(tempName_);
    if (OnDrive()) FlushDrive(set_.Folder.substr(0, 3));
}

RecolleT::Result RecolleT::Outcome() const {
    std::lock_guard lock(stateMutex_);
    return result_;
}

AnsiString RecolleT::Failure() const {
    std::lock_guard lock(stateMutex_);
    return failure_;
}

AnsiString RecolleT::FinalName() const {
    std::lock_guard lock(stateMutex_);
    return finalName_;
}

void RecolleT::Fail(const AnsiString& why) {
    if (in_ >= 0) FileClose(in_);
    in_ = -1;
    if (out_ >= 0) FileClose(out_);
    out_ = -1;
    // Nothing half-made stays behind.
    if (created_ && !renamed_ && DeleteFile(tempName_)) created_ = false;
    std::lock_guard lock(stateMutex_);
    failure_ = why;
    result_ = Result::Failed;
}

bool RecolleT::OnDrive() const { return HasDriveLetter(set_.Folder); }

AnsiString RecolleT::Where(int disk) const {
    return OnDrive() ? " (disque n°" + IntToStr(disk) + ")" : " (dans " + set_.Folder + ")";
}

void RecolleT::Report(const AnsiString& status, int permille, bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastReport_ < kReportEvery) return;
    lastReport_ = now;
    if (!status.empty()) status_ = status;
    Queue([this, text = status_, permille] { FenRecoller->JoinProgress(this, text, permille); });
}

void RecolleT::ReleaseDisk() {
    if (!OnDrive()) return;
    for (;;) {
        CheckPoint();
        if (FlushDrive(set_.Folder.substr(0, 3)) || GetLastError() == ERROR_NOT_SUPPORTED) return;
        const AnsiString text = "Le disque de " + set_.Folder.substr(0, 3) + " n'a pas pu être libéré (" +
                                DiskErrorText(GetLastError()) + ") : ne le retirez pas encore.\nFermez ce qui "
                                "l'utilise puis choisissez Réessayer, ou Annuler pour continuer sans le libérer.";
        if (MessageBoxA(nullptr, text.c_str(), kCaption, MB_RETRYCANCEL | MB_ICONWARNING | MB_TASKMODAL) != IDRETRY)
            return;
    }
}

void RecolleT::Execute() {
    if (!Start()) return;
    for (int n = 1; count_ < 0 || n <= count_; ++n)
        if (!FindPiece(n) || !CopyPiece(n) || !CheckPieces()) return;
    Finish();
}

// An existing file of the final name goes only if the user says so.
bool RecolleT::MayReplace() {
    const AnsiString text =
        "Le fichier " + Quoted(finalName_) + " existe déjà.\nVoulez-vous le remplacer par le fichier recollé ?";
    if (MessageBoxA(nullptr, text.c_str(), kCaption, MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL) == IDYES) return true;
    Fail("Le fichier " + Quoted(finalName_) + " existe déjà : il a été laissé tel quel, rien n'a été recollé.");
    std::lock_guard lock(stateMutex_);
    result_ = Result::Cancelled;
    return false;
}

bool RecolleT::Start() {
    CheckPoint();
    // A file picked in a drive's folder is looked for on that drive's next disks.
    set_ = SetNameOf(TDriveComboBox::DrivePathOf(job_.Chosen));
    if (set_.BaseName.empty()) {
        Fail(Quoted(job_.Chosen) + " n'est ni un morceau (NOM.001), ni un fichier de compte (NOM.mcl), ni une "
             "liste de sommes (NOM.sha256).");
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
    {
        std::lock_guard lock(stateMutex_);
        finalName_ = destination_ + set_.BaseName;
    }
    tempName_ = TemporaryJoinName(destination_, set_.BaseName);
    CheckPoint();
    if (!ForceDirectories(destination_)) {
        Fail("Le dossier de destination " + Quoted(destination_) + " n'a pas pu être créé : " +
             DiskErrorText(GetLastError()) + ".");
        return false;
    }
    CheckPoint();
    if (FileExists(finalName_) || DirectoryExists(finalName_)) {
        if (!MayReplace()) return false;
        replace_ = true;
    }
    CheckPoint();
    out_ = FileCreate(tempName_);
    if (out_ < 0) {
        Fail("Impossible de créer " + Quoted(tempName_) + " : " + DiskErrorText(GetLastError()) + ".");
        return false;
    }
    created_ = true;
    buffer_.resize(kLargestChunk);
    Report("Recherche des morceaux…", 0, true);
    return ReadSetFiles();
}

bool RecolleT::ReadSetFiles() {
    CheckPoint();
    const AnsiString countName = CountFileName(set_.Folder, set_.BaseName);
    if (count_ < 0 && FileExists(countName)) {
        unsigned char bytes[5] = {};
        CheckPoint();
        const int handle = FileOpen(countName, fmOpenRead | fmShareDenyNone);
        const int got = handle >= 0 ? FileRead(handle, bytes, sizeof bytes) : -1;
        FileClose(handle);
        const std::uint32_t count = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
        if (got != 4 || count > 999999) {
            Fail("Le fichier de compte " + Quoted(countName) + " est illisible : la série ne peut pas être recollée.");
            return false;
        }
        count_ = static_cast<int>(count);
    }
    const AnsiString listName = ChecksumListName(set_.Folder, set_.BaseName);
    CheckPoint();
    if (!list_ && FileExists(listName)) {
        CheckPoint();
        const int handle = FileOpen(listName, fmOpenRead | fmShareDenyNone);
        const std::int64_t size = handle >= 0 ? FileSeek(handle, 0, 2) : -1;
        std::string text;
        bool read = size >= 0 && size <= kLargestList && FileSeek(handle, 0, 0) == 0;
        if (read) {
            text.resize(static_cast<std::size_t>(size));
            read = FileRead(handle, text.data(), static_cast<unsigned>(size)) == static_cast<int>(size);
        }
        FileClose(handle);
        list_ = read ? ParseChecksumList(text) : std::nullopt;
        if (!list_) {
            Fail("La liste de sommes " + Quoted(listName) + " est illisible ou abîmée : la série ne peut pas être "
                 "vérifiée.\nRien n'a été recollé.");
            return false;
        }
        // A stopped split lists its complete pieces, and not the whole file.
        if (list_->find(set_.BaseName) == list_->end()) {
            Fail("La série de " + Quoted(set_.BaseName) + " est incomplète : son découpage a été arrêté avant la "
                 "fin (la liste " + Quoted(listName) + " ne porte pas la somme du fichier entier).\nRien n'a été "
                 "recollé.");
            return false;
        }
    }
    return true;
}

bool RecolleT::FindPiece(int n) {
    const AnsiString name = PieceName(set_.Folder, set_.BaseName, n);
    const AnsiString shortName = PieceName("", set_.BaseName, n);
    if (name.empty()) {
        Fail("Le morceau n°" + IntToStr(n) + " ne peut pas exister : les noms des morceaux n'admettent que six "
             "chiffres.");
        return false;
    }
    CheckPoint();
    if (FileExists(name)) return true;
    if (!OnDrive()) {
        const AnsiString where = set_.Folder.empty() ? AnsiString("le dossier courant") : Quoted(set_.Folder);
        if (count_ >= 0)
            Fail("Le morceau " + shortName + " manque dans " + where + " : la série est incomplète.\nRien n'a été "
                 "recollé.");
        else
            Fail("Le morceau " + shortName + " manque dans " + where + ", et aucun fichier de compte " +
                 set_.BaseName + ".mcl n'y dit que la série s'arrête avant lui.\nRien n'a été recollé.");
        return false;
    }
    const AnsiString root = set_.Folder.substr(0, 3);
    for (bool again = false;; again = true) {
        // The disk in the drive is done with: it goes out clean before the next goes in.
        ReleaseDisk();
        Report("En attente du disque qui porte " + shortName + "…", -1, true);
        const AnsiString text = (again ? "Le disque de " + root + " ne porte pas " + shortName + ".\n" : AnsiString()) +
                                "Insérer le disque qui porte " + shortName + " dans " + root;
        if (MessageBoxA(nullptr, text.c_str(), kCaption, MB_OKCANCEL | MB_ICONINFORMATION | MB_TASKMODAL) != IDOK) {
            Fail("Le morceau " + shortName + " manque : le recollage a été abandonné.\nRien n'a été recollé.");
            return false;
        }
        CheckPoint();
        if (!FileExists(name)) continue;
        ++disk_;
        return ReadSetFiles();
    }
}

bool RecolleT::CopyPiece(int n) {
    const AnsiString name = PieceName(set_.Folder, set_.BaseName, n);
    const AnsiString shortName = PieceName("", set_.BaseName, n);
    CheckPoint();
    in_ = FileOpen(name, fmOpenRead | fmShareDenyNone);
    if (in_ < 0) {
        Fail("Le morceau " + shortName + Where(disk_) + " ne peut pas être lu : " + DiskErrorText(GetLastError()) +
             ".\nRien n'a été recollé.");
        return false;
    }
    const std::int64_t size = std::max<std::int64_t>(FileSeek(in_, 0, 2), 1);
    FileSeek(in_, 0, 0);
    const AnsiString status = "Morceau " + IntToStr(n) + (count_ > 0 ? " sur " + IntToStr(count_) : AnsiString()) +
                              (OnDrive() ? ", disque n°" + IntToStr(disk_) : AnsiString()) + "…";
    auto permille = [this, n, size](std::int64_t done) {
        if (count_ <= 0) return -1;
        return static_cast<int>((static_cast<double>(n - 1) + static_cast<double>(done) / size) * 1000.0 / count_);
    };
    Report(status, permille(0), true);
    TSha256 piece;
    std::int64_t done = 0;
    for (;;) {
        CheckPoint();
        const auto begin = std::chrono::steady_clock::now();
        const int got = FileRead(in_, buffer_.data(), static_cast<unsigned>(chunk_));
        if (got < 0) {
            Fail("La lecture du morceau " + shortName + Where(disk_) + " a échoué : " + DiskErrorText(GetLastError()) +
                 ".\nRien n'a été recollé.");
            return false;
        }
        if (got == 0) break;
        piece.Add(buffer_.data(), static_cast<std::size_t>(got));
        whole_.Add(buffer_.data(), static_cast<std::size_t>(got));
        for (int written = 0; written < got;) {
            CheckPoint();
            const int put = FileWrite(out_, buffer_.data() + written, static_cast<unsigned>(got - written));
            if (put <= 0) {
                const DWORD error = put < 0 ? GetLastError() : ERROR_DISK_FULL;
                Fail(error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                         ? "Le dossier de destination " + Quoted(destination_) +
                               " est plein : le fichier recollé n'y tient pas.\nLibérez de la place ou choisissez un "
                               "autre dossier, puis recommencez. Rien n'a été recollé."
                         : "L'écriture de " + Quoted(tempName_) + " a échoué : " + DiskErrorText(error) +
                               ".\nRien n'a été recollé.");
                return false;
            }
            written += put;
        }
        done += got;
        // Chunks follow the slower of the two media.
        const auto took = std::chrono::steady_clock::now() - begin;
        if (took < kChunkTime / 4 && chunk_ < kLargestChunk) chunk_ *= 2;
        else if (took > kChunkTime && chunk_ > kSmallestChunk) chunk_ /= 2;
        Report(AnsiString(), permille(done), false);
    }
    FileClose(in_);
    in_ = -1;
    pieces_.push_back({shortName, disk_, piece.HexDigest()});
    return true;
}

bool RecolleT::CheckPieces() {
    if (!list_) return true;
    for (; checked_ < pieces_.size(); ++checked_) {
        const PieceDone& piece = pieces_[checked_];
        const auto listed = list_->find(piece.Name);
        if (listed == list_->end()) {
            Fail("La liste " + set_.BaseName + ".sha256 ne porte pas la somme du morceau " + piece.Name +
                 " : la série est incomplète.\nRien n'a été recollé.");
            return false;
        }
        if (listed->second != piece.Digest) {
            Fail("Le morceau " + piece.Name + Where(piece.Disk) + " ne correspond pas à sa somme de contrôle : il a "
                 "été abîmé ou modifié.\nRien n'a été recollé.");
            return false;
        }
    }
    return true;
}

bool RecolleT::Finish() {
    if (list_ && list_->at(set_.BaseName) != whole_.HexDigest()) {
        Fail("Le fichier recollé ne correspond pas à la somme du fichier d'origine.\nRien n'a été recollé.");
        return false;
    }
    Report("Enregistrement de " + set_.BaseName + "…", 1000, true);
    CheckPoint();
    if (!FileFlush(out_)) {
        Fail("L'écriture de " + Quoted(tempName_) + " a échoué : " + DiskErrorText(GetLastError()) +
             ".\nRien n'a été recollé.");
        return false;
    }
    FileClose(out_);
    out_ = -1;
    CheckPoint();
    bool moved = replace_ ? MoveFileExA(tempName_.c_str(), finalName_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0
                          : RenameFile(tempName_, finalName_);
    // Made meanwhile under that name: the user says.
    if (!moved && GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!MayReplace()) return false;
        CheckPoint();
        moved = MoveFileExA(tempName_.c_str(), finalName_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    }
    if (!moved) {
        Fail("Le fichier recollé n'a pas pu prendre son nom " + Quoted(finalName_) + " : " +
             DiskErrorText(GetLastError()) + ".\nRien n'a été recollé.");
        return false;
    }
    renamed_ = true;
    FlushDirectoryOf(finalName_);
    ReleaseDisk();
    std::lock_guard lock(stateMutex_);
    result_ = list_ ? Result::Joined : Result::JoinedUnchecked;
    return true;
}
