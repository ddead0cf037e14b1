#include "MorcelT.h"

#include "MorcelFN.h"
#include "SetEnd.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <utility>

int ProgressUnits(std::int64_t bytes, std::int64_t total) {
    // The bar's range is 32-bit: a source of 2 GiB or more counts in units of 2^shift
    // bytes, the smallest power of two that brings its size within range, so that the
    // last position is the maximum exactly. Smaller sources count in bytes.
    int shift = 0;
    while ((total >> shift) > INT_MAX) ++shift;
    return static_cast<int>(std::clamp<std::int64_t>(bytes, 0, total) >> shift);
}

AnsiString CompletePiecesText(int done) {
    if (done <= 0) return "aucun morceau n'est complet.";
    if (done == 1) return "seul le morceau 1 est complet.";
    return "seuls les morceaux 1 à " + IntToStr(done) + " sont complets.";
}

MorcelT::MorcelT(bool CreateSuspended, SplitJob Job)
    : TThread(CreateSuspended), DriveRoot(Job.DriveRoot), job_(std::move(Job)), EraseMedium(job_.EraseMedium) {
    SetPriority(tpLower);
    OnTerminate = [](TObject* sender) { Form1->SplitFinished(sender); };
    stamped_ = FileGetStamp(job_.Source, stamp_);
}

AnsiString MorcelT::Failure() const {
    std::lock_guard lock(stateMutex_);
    return failure_;
}

void SplitTally::AddUncounted(const AnsiString& name) {
    std::lock_guard lock(mutex_);
    state_.Uncounted.push_back(name);
}

void SplitTally::SetEndWritten() {
    std::lock_guard lock(mutex_);
    state_.SetEndUncounted = true;
}

void SplitTally::UncountedRemoved() {
    std::lock_guard lock(mutex_);
    state_.Uncounted.clear();
    state_.SetEndUncounted = false;
}

void SplitTally::CountDisk(int pieces, int disks, const std::vector<AnsiString>& digests,
                           const std::vector<State::PieceOnDisk>& written, const AnsiString& wholeDigest, bool setEnd) {
    std::lock_guard lock(mutex_);
    state_.Pieces = pieces;
    state_.Disks = disks;
    state_.Digests.insert(state_.Digests.end(), digests.begin(), digests.end());
    state_.Written.insert(state_.Written.end(), written.begin(), written.end());
    state_.WholeDigest = wholeDigest;
    state_.SetEnd = setEnd;
    state_.Uncounted.clear();
    state_.SetEndUncounted = false;
}

SplitTally::State SplitTally::Read() const {
    std::lock_guard lock(mutex_);
    return state_;
}

int SetDiskIn(const AnsiString& root, const AnsiString& baseName, const SplitTally::State& state, bool lastBySize) {
    for (std::size_t k = 0; k < state.Written.size(); ++k) {
        const auto& piece = state.Written[k];
        TFileIdentity now;
        if (!FileIdentityOf(PieceName(root, baseName, static_cast<int>(k) + 1), now)) continue;
        if (now == piece.Identity) return piece.Disk;
        if (lastBySize && k + 1 == state.Written.size() && now.Size == piece.Identity.Size) return piece.Disk;
    }
    return 0;
}

void MorcelT::Fail(const AnsiString& why) {
    std::lock_guard lock(stateMutex_);
    failure_ = why;
}

bool MorcelT::SourceChanged() const {
    TFileStamp now;
    return !stamped_ || !FileGetStamp(job_.Source, now) || now != stamp_;
}

// Runs on the worker's thread, also when it unwinds after its release: the medium is
// let go only once these handles are closed.
MorcelT::~MorcelT() {
    ClosePiece();
    if (job_.Source >= 0) FileClose(job_.Source);
}

void MorcelT::ClosePiece() {
    if (piece_ >= 0) FileClose(piece_);
    piece_ = -1;
}

void MorcelT::Execute() {
    Remaining = static_cast<std::uint64_t>(std::max<std::int64_t>(job_.Size, 0));
    while (!Terminated()) WriteNextDisk();
}

void MorcelT::PromptForDisk() {
    AnsiString prompt = "Insérer la disquette n°" + IntToStr(DiskNumber) + " dans " + DriveRoot;
    // Escape or closing the box is "Stoppe" from the keyboard: the same question, and
    // Non asks for the same disk again. Until OK the disk in the drive is not the set's.
    awaitingDisk_ = true;
    while (MessageBoxA(nullptr, prompt.c_str(), "Découpage", MB_OKCANCEL | MB_TASKMODAL) != IDOK) {
        // Released while the box was up: the box went away without an answer.
        CheckPoint();
        Synchronize([] { Form1->BitBtn4Click(nullptr); });
        CheckPoint();
    }
    awaitingDisk_ = false;
    if (!EraseMedium) return;
    CheckPoint();
    if (std::toupper(static_cast<unsigned char>(DriveRoot[0])) <= 'B') {
        FormatDisk();
    } else if (MessageBoxA(nullptr, "Le disque indiqué est un disque dur.\nVoulez-vous effacer tout de même ?",
                           "Attention", MB_YESNO | MB_ICONWARNING) == IDYES) {
        FormatDisk();
    }
}

// Every step that touches the disk comes after a checkpoint, so that a worker stopped
// and released never starts another: the end of the split may then own the disk.
void MorcelT::WriteNextDisk() {
    CheckPoint();
    if (Remaining == 0) {
        Terminate();
        return;
    }
    if (!PieceNameFits()) return;

    diskFrom_ = FileSeek(job_.Source, 0, 1);
    diskRemaining_ = Remaining;
    diskFirstPiece_ = PieceNumber;
    diskPieces_.clear();
    diskWritten_.clear();
    countOnDisk_ = false;
    diskWhole_ = whole_;
    ForgetDiskChecksums();
    PromptForDisk();
    CheckPoint();
    // The pieces must join into the file as it was when the split started.
    if (SourceChanged()) return EndIncomplete("Le fichier d'origine a été modifié pendant le découpage.");
    if (!WritePieces()) return;
    if (!CheckDisk()) return;
    // Nothing that can stop the worker comes between the check and the count.
    CountDisk();
    Synchronize([this] { ShowCounted(); });
    // Unmounted so that it can be pulled out clean; the last one after the end's work.
    if (Remaining > 0) ReleaseDisk();
    Synchronize([this] { ShowDiskDone(); });
    ++DiskNumber;
}

bool MorcelT::WritePieces() {
    // A file system that caps the size of a file may take several pieces on one disk.
    if (!DiskIsNew()) return false;
    for (bool first = true;; first = false) {
        const PieceEnd end = WritePiece(first);
        if (end == PieceEnd::Dropped) return false;
        if (end != PieceEnd::Capped || Remaining == 0 || !RoomForAnotherPiece()) return true;
        Synchronize([this] { ShowPieceDone(); });
        if (!PieceNameFits()) return false;
    }
}

bool MorcelT::RoomForAnotherPiece() {
    CheckPoint();
    std::uint64_t left = 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceExA(DriveRoot.c_str(), &left, nullptr, nullptr) ||
        !GetDiskFreeSpaceA(DriveRoot.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return false;
    // No more than the count file and the list would take: the next disk takes the rest.
    return left > SetEndRoom(job_.BaseName, std::uint64_t(sectorsPerCluster) * bytesPerSector, PieceNumber);
}

bool MorcelT::DiskIsNew() {
    CheckPoint();
    const int disk = SetDiskIn(DriveRoot, job_.BaseName, tally_->Read());
    if (disk == 0) return true;
    // Out of the drive, clean, before another goes in.
    CheckPoint();
    FlushDrive(DriveRoot);
    const AnsiString text = "Le disque qui est dans " + DriveRoot + " est la disquette n°" + IntToStr(disk) +
                            " de ce découpage : ses morceaux y sont déjà.\nInsérez un autre disque pour la "
                            "disquette n°" + IntToStr(DiskNumber) + ".";
    MessageBoxA(nullptr, text.c_str(), "Découpage", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
    return false;
}

void MorcelT::RefuseFullDisk() {
    // The empty piece goes: a piece of no byte would take a number and a disk for nothing.
    DropDiskFiles();
    CheckPoint();
    FlushDrive(DriveRoot);
    const AnsiString text = "Le disque qui est dans " + DriveRoot +
                            " est plein : il n'a pas de place pour un morceau.\nInsérez un autre disque pour la "
                            "disquette n°" + IntToStr(DiskNumber) + ".";
    MessageBoxA(nullptr, text.c_str(), "Découpage", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

bool MorcelT::PieceNameFits() {
    if (!PieceName(DriveRoot, job_.BaseName, PieceNumber).empty()) return true;
    const AnsiString why = "Le découpage s'arrête : il faudrait un " +
                           (PieceNumber == DiskNumber ? "disque n°" : AnsiString("morceau n°")) +
                           IntToStr(PieceNumber) + ", mais les noms des morceaux n'admettent que six chiffres.";
    // Between two pieces of one disk, the disk's pieces have not been checked: they go.
    if (!tally_->Read().Uncounted.empty()) {
        EndIncomplete(why);
        return false;
    }
    Fail(why);
    Terminate();
    return false;
}

MorcelT::PieceEnd MorcelT::WritePiece(bool firstOnDisk) {
    const AnsiString name = PieceName(DriveRoot, job_.BaseName, PieceNumber);
    if (!CreatePiece(name) || !RemoveOlderSet(firstOnDisk)) return PieceEnd::Dropped;
    // A new file is not on the medium until its directory is.
    CheckPoint();
    if (!FlushDirectoryOf(name)) {
        RetryDisk("Impossible d'écrire sur le disque de " + DriveRoot, GetLastError());
        return PieceEnd::Dropped;
    }
    std::uint64_t size = 0, unit = 0, held = 0;
    bool capped = false;
    if (!PlanPiece(size, capped, unit, held)) return PieceEnd::Dropped;
    if (size == 0 && firstOnDisk) {
        RefuseFullDisk();
        return PieceEnd::Dropped;
    }
    if (firstOnDisk) Synchronize([this] { ShowDiskStarted(); });
    return CopyPiece(name, size, capped, unit, held);
}

bool MorcelT::CreatePiece(const AnsiString& name) {
    CheckPoint();
    piece_ = FileCreate(name);
    if (piece_ >= 0) {
        // From here until its disk counts, a stop removes it.
        tally_->AddUncounted(name);
        return true;
    }
    const DWORD error = GetLastError();
    // Another disk of the same kind refuses the same name: asking again cannot help.
    if (error == ERROR_INVALID_NAME) {
        EndIncomplete("Le disque de " + DriveRoot + " refuse le nom de fichier « " +
                      PieceName("", job_.BaseName, PieceNumber) +
                      " » : il est trop long ou contient un caractère interdit sur ce disque (? : * \" < > | \\).\n"
                      "Renommez le fichier d'origine avec un nom plus court, sans ces caractères, puis recommencez "
                      "le découpage.");
        return false;
    }
    // A link or a special file under the piece's name is never written through.
    if (error == ERROR_CANT_ACCESS_FILE) {
        RetryDisk("Impossible de créer " + name + " : ce nom est déjà pris sur le disque par un lien ou par un "
                  "fichier spécial, qui n'a pas été touché. Retirez-le du disque, ou insérez-en un autre",
                  0);
        return false;
    }
    RetryDisk("Impossible de créer " + name, error);
    return false;
}

bool MorcelT::RemoveOlderSet(bool firstOnDisk) {
    // A count file on this disk ends an older set of the same name: left here, it would
    // end the new set early. Its list would name pieces that are no more.
    std::vector<AnsiString> older;
    for (const AnsiString& old : {CountFileName(DriveRoot, job_.BaseName), ChecksumListName(DriveRoot, job_.BaseName),
                                  ChecksumListTempName(DriveRoot, job_.BaseName)}) {
        CheckPoint();
        if (FileExists(old)) older.push_back(old);
    }
    // Its pieces would be joined with the new set's. Those numbered up to this disk's
    // first may be this split's own (the piece just created, or a disk given again): a
    // join checks them against the list.
    if (firstOnDisk) {
        CheckPoint();
        const SetFilesHere here = SetFilesIn(DriveRoot, job_.BaseName);
        for (const auto& [number, name] : here.Pieces)
            if (number > diskFirstPiece_) older.push_back(name);
    }
    for (const AnsiString& old : older) {
        CheckPoint();
        if (!DeleteFile(old) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            RetryDisk("Impossible d'effacer l'ancien " + old, GetLastError());
            return false;
        }
    }
    return true;
}

bool MorcelT::PlanPiece(std::uint64_t& size, bool& capped, std::uint64_t& unit, std::uint64_t& held) {
    CheckPoint();
    std::uint64_t available = 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceExA(DriveRoot.c_str(), &available, nullptr, nullptr) ||
        !GetDiskFreeSpaceA(DriveRoot.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) {
        RetryDisk("Impossible de mesurer la place libre de " + DriveRoot, GetLastError());
        return false;
    }
    FreeSpace = available;
    size = std::min<std::uint64_t>(FreeSpace, Remaining);
    // A piece must fit the file system: FAT holds no file of 4 GiB.
    const std::uint64_t largest = LargestFileOn(DriveRoot.c_str());
    capped = largest < size;
    if (capped) size = largest;
    // The count file and the list go beside the last piece: keep their allocation units,
    // and send the bytes that no longer fit to one more disk.
    unit = std::uint64_t(sectorsPerCluster) * bytesPerSector;
    held = SetEndRoom(job_.BaseName, unit, PieceNumber);
    // A disk no larger than that keeps nothing back: an empty piece would leave the same
    // bytes for every next disk, and the split would never end. The end of the split
    // then asks for a disk with room for the two.
    if (size == Remaining && FreeSpace - size < held && FreeSpace > held) size = FreeSpace - held;
    return true;
}

MorcelT::PieceEnd MorcelT::CopyPiece(const AnsiString& name, std::uint64_t size, bool planCapped, std::uint64_t unit,
                                     std::uint64_t held) {
    const std::int64_t start = FileSeek(job_.Source, 0, 1);
    const std::int64_t before = job_.Size - static_cast<std::int64_t>(diskRemaining_);
    const std::uint64_t onDisk = diskRemaining_ - Remaining;
    // Writing the disk and reading it back are its work: each moves the bar half its way.
    TCopyResult copy = writer_.Copy(job_.Source, piece_, size, [this] { CheckPoint(); },
                                    [this, before, onDisk](std::uint64_t written) {
                                        ReportProgress(before + static_cast<std::int64_t>((onDisk + written) / 2));
                                    });
    // The medium held less than it showed (a file system's own blocks count too) and the
    // last piece took the room of the count file and the list: the piece gives its last
    // units back, and they go to one more disk.
    std::uint64_t left = 0;
    if (copy.Outcome == coDone && copy.Written == Remaining && copy.Written > 0 && copy.Written > held && unit > 0) {
        CheckPoint();
        if (GetDiskFreeSpaceExA(DriveRoot.c_str(), &left, nullptr, nullptr) && left < held) {
            const std::uint64_t back = (held - left + unit - 1) / unit * unit;
            std::uint64_t kept = copy.Written - std::min(back, copy.Written);
            if (FileTruncate(piece_, static_cast<std::int64_t>(kept)) && FileFlush(piece_)) {
                FileSeek(job_.Source, start + static_cast<std::int64_t>(kept), 0);
                copy.Written = kept;
            }
        }
    }
    bool capped = planCapped && copy.Outcome == coDone;
    switch (copy.Outcome) {
    case coDone:
    case coDiskFull:
        break;
    case coFileTooLarge:
        // A cap the program did not know of: the piece ends here, the disk may take more.
        if (copy.Written == 0) {
            EndIncomplete("Le disque de " + DriveRoot + " n'accepte plus aucun octet dans un fichier.");
            return PieceEnd::Dropped;
        }
        capped = true;
        break;
    case coWriteFailed:
        RejectDisk("L'écriture de " + name + " a échoué : " + DiskErrorText(copy.Error, copy.Errno), false);
        return PieceEnd::Dropped;
    case coReadFailed:
        EndIncomplete("La lecture du fichier d'origine a échoué (" + DiskErrorText(copy.Error, copy.Errno) + ").");
        return PieceEnd::Dropped;
    case coSourceShort:
        EndIncomplete("Le fichier d'origine a raccourci pendant le découpage.");
        return PieceEnd::Dropped;
    }
    // A piece read while the source changed may mix old and new bytes.
    if (SourceChanged()) {
        EndIncomplete("Le fichier d'origine a été modifié pendant le découpage.");
        return PieceEnd::Dropped;
    }
    CheckPoint();
    ClosePiece();
    diskPieces_.push_back({name, start, copy.Written});
    Remaining -= copy.Written;
    ++PieceNumber;
    return capped ? PieceEnd::Capped : PieceEnd::Whole;
}

namespace {

const char* const kReadsBackOtherBytes =
    "sa relecture ne correspond pas : le disque est défectueux, ou sa capacité réelle est plus petite que celle "
    "qu'il annonce";

}  // namespace

bool MorcelT::WriteSetEndHere() {
    std::vector<AnsiString> digests = tally_->Read().Digests;
    digests.insert(digests.end(), digests_.begin(), digests_.end());
    AnsiString remountError;
    SetEndSteps steps;
    steps.CheckPoint = [this] { CheckPoint(); };
    steps.Started = [this] {
        // From here a stop, or a rejected disk, removes them with the disk's pieces.
        countOnDisk_ = true;
        tally_->SetEndWritten();
    };
    // Mounted afresh where the program mounted it, as for the pieces.
    steps.BeforeReadBack = [this, &remountError] {
        if (RemountDrive(DriveRoot)) return true;
        remountError = DiskErrorText(GetLastError());
        return false;
    };
    const SetEndWrite end = WriteSetEnd(DriveRoot, job_.BaseName, PieceNumber - 1,
                                        ChecksumList(job_.BaseName, digests, wholeDigest_), steps);
    if (end.Written) return true;
    countOnDisk_ = end.Left;
    // Half a set's end that stays on the disk would pass for one: the disk goes.
    if (end.ReadBack || end.Left) {
        if (!remountError.empty()) return CheckFailed("elle n'a pas pu être relue : " + remountError);
        if (!end.ReadBack) return CheckFailed("le fichier de compte et la liste n'ont pas pu y être écrits : " +
                                              DiskErrorText(end.Error));
        return CheckFailed(end.Error != 0 ? "sa relecture a échoué : " + DiskErrorText(end.Error)
                                          : AnsiString(kReadsBackOtherBytes));
    }
    // No room, or the disk refused them: left to the end of the split, which asks for a
    // disk that takes them.
    return true;
}

bool MorcelT::RemountForCheck() {
    // Mounted afresh where the program mounted it: the file system's tables come from
    // the medium too, not from what the kernel kept of them.
    CheckPoint();
    if (RemountDrive(DriveRoot)) return true;
    RejectDisk("La disquette n°" + IntToStr(DiskNumber) + " a été écrite, mais elle n'a pas pu être relue : " +
                   DiskErrorText(GetLastError()),
               true);
    return false;
}

bool MorcelT::CheckDisk() {
    Synchronize([this] { ShowChecking(); });
    if (!RemountForCheck() || !CheckPieces()) return false;
    if (Remaining == 0) {
        wholeDigest_ = whole_.HexDigest();
        // The last disk takes the count file and the list, which holds the checksums just
        // read, and is checked with them.
        if (!WriteSetEndHere()) return false;
    }
    // Known again by these, should the same disk come back during this run.
    for (const Piece& piece : diskPieces_) {
        TFileIdentity identity;
        if (FileIdentityOf(piece.Name, identity)) diskWritten_.push_back({DiskNumber, identity});
        else diskWritten_.push_back({DiskNumber, TFileIdentity{}});
    }
    return true;
}

bool MorcelT::CheckPieces() {
    const std::int64_t before = job_.Size - static_cast<std::int64_t>(diskRemaining_);
    const std::uint64_t written = diskRemaining_ - Remaining;
    std::uint64_t checkedBefore = 0;
    for (const Piece& piece : diskPieces_) {
        CheckPoint();
        const int handle = FileOpenFromMedium(piece.Name);
        if (handle < 0) return CheckFailed("sa relecture a échoué : " + DiskErrorText(GetLastError()));
        // The checksums come from the bytes read back: the source is read no third time.
        checkHashes_.Set(kPieceHash, TSha256());
        checkHashes_.Set(kWholeHash, whole_);
        const bool sized = FileSeek(handle, 0, 2) == static_cast<std::int64_t>(piece.Size);
        const TCompareResult check =
            sized ? writer_.Compare(
                        job_.Source, piece.From, handle, 0, piece.Size, [this] { CheckPoint(); },
                        [this, before, written, checkedBefore](std::uint64_t checked) {
                            ReportProgress(before + static_cast<std::int64_t>((written + checkedBefore + checked) / 2));
                        },
                        checkHashes_)
                  : TCompareResult{cmDiffers, 0, 0};
        FileClose(handle);
        if (check.Outcome == cmSourceUnreadable) {
            EndIncomplete("La lecture du fichier d'origine a échoué pendant la vérification (" +
                          DiskErrorText(check.Error, check.Errno) + ").");
            return false;
        }
        if (check.Outcome == cmTargetUnreadable) return CheckFailed("sa relecture a échoué : " + DiskErrorText(check.Error, check.Errno));
        if (check.Outcome == cmDiffers) return CheckFailed(kReadsBackOtherBytes);
        digests_.push_back(checkHashes_.Get(kPieceHash).HexDigest());
        whole_ = checkHashes_.Get(kWholeHash);
        checkedBefore += piece.Size;
    }
    return true;
}

bool MorcelT::CheckFailed(const AnsiString& what) {
    // The source's bytes are the reference: a source changed meanwhile makes the disk
    // look bad when it is not.
    if (SourceChanged()) {
        EndIncomplete("Le fichier d'origine a été modifié pendant le découpage.");
        return false;
    }
    RejectDisk("La disquette n°" + IntToStr(DiskNumber) + " a été écrite, mais " + what, true);
    return false;
}

void MorcelT::ReleaseDisk() {
    ReleaseMedium(
        DriveRoot, "Découpage",
        [this](const AnsiString& why) {
            return "La disquette n°" + IntToStr(DiskNumber) + " n'a pas pu être libérée (" + why +
                   ") : ne la retirez pas encore.\nFermez ce qui l'utilise puis choisissez Réessayer, ou Annuler "
                   "pour continuer sans la libérer.";
        },
        [this] { CheckPoint(); });
}

bool MorcelT::DropDiskFiles() {
    ClosePiece();
    // A stop from here leaves the files: the end of the split removes the pieces, and the
    // count it writes names none of them.
    CheckPoint();
    std::vector<AnsiString> names = tally_->Read().Uncounted;
    bool gone = true;
    if (countOnDisk_) {
        CheckPoint();
        gone = RemoveSetEnd(DriveRoot, job_.BaseName);
    }
    for (const AnsiString& name : names) {
        CheckPoint();
        if (DeleteFile(name)) continue;
        if (GetLastError() != ERROR_FILE_NOT_FOUND) gone = false;
    }
    // Gone from the directory is not gone from the disk: a medium that turned read-only
    // keeps the pieces unless the directory reaches it.
    if (!names.empty() && !FlushDirectoryOf(names.front())) gone = false;
    if (gone) tally_->UncountedRemoved();
    countOnDisk_ = false;
    return gone;
}

void MorcelT::RejectDisk(const AnsiString& what, bool readBack) {
    const std::size_t files = tally_->Read().Uncounted.size();
    const bool deleted = DropDiskFiles();
    // Out of the drive, clean, before another goes in.
    CheckPoint();
    FlushDrive(DriveRoot);
    // The disk's bytes go to the disk asked for in its place.
    FileSeek(job_.Source, diskFrom_, 0);
    Remaining = diskRemaining_;
    PieceNumber = diskFirstPiece_;
    diskPieces_.clear();
    ForgetDiskChecksums();
    AnsiString done;
    if (files == 1) done = deleted ? "Le morceau a été effacé" : "Le morceau n'a pas pu être effacé";
    else if (files > 1) done = deleted ? "Ses morceaux ont été effacés" : "Ses morceaux n'ont pas tous pu être effacés";
    AnsiString text = what + ".\n";
    if (readBack) text += (done.empty() ? AnsiString("Insérez") : done + " ; insérez") + " un autre disque.";
    else text += (done.empty() ? AnsiString("La") : done + " ; la") + " disquette n°" + IntToStr(DiskNumber) +
                 " va être redemandée.";
    MessageBoxA(nullptr, text.c_str(), "Découpage", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

void MorcelT::RetryDisk(const AnsiString& what, DWORD error) {
    RejectDisk(error != 0 ? what + " : " + DiskErrorText(error) : what, false);
}

void MorcelT::ForgetDiskChecksums() {
    whole_ = diskWhole_;
    digests_.clear();
    wholeDigest_.clear();
}

void MorcelT::EndIncomplete(const AnsiString& why) {
    // A set that ends here is not whole.
    wholeDigest_.clear();
    AnsiString dropped;
    const std::size_t files = tally_->Read().Uncounted.size();
    if (files > 0) {
        // Written whole but not yet read back, or cut short.
        const bool whole = diskPieces_.size() == files;
        const bool deleted = DropDiskFiles();
        const AnsiString state = whole ? " non vérifié" : " incomplet";
        if (files == 1)
            dropped = "Le morceau n°" + IntToStr(diskFirstPiece_) + "," + state + "," +
                      (deleted ? " a été effacé.\n" : " n'a pas pu être effacé.\n");
        else
            dropped = "Les morceaux n°" + IntToStr(diskFirstPiece_) + " à " +
                      IntToStr(diskFirstPiece_ + static_cast<int>(files) - 1) + ", non vérifiés," +
                      (deleted ? " ont été effacés.\n" : " n'ont pas pu être effacés.\n");
    }
    Fail(why + "\n" + dropped + "Le découpage est incomplet : " + CompletePiecesText(diskFirstPiece_ - 1));
    Terminate();
}

void MorcelT::ShowDiskStarted() {
    Form1->ProgressBar1->Max = ProgressUnits(job_.Size, job_.Size);
    ShowStatus("Disquette " + IntToStr(DiskNumber) + " en cours.");
}

void MorcelT::ShowChecking() { ShowStatus("Disquette " + IntToStr(DiskNumber) + " : vérification…"); }

void MorcelT::ShowStatus(const AnsiString& text) {
    // Once stopped, the window tells the end under way; a report still on its way is old.
    if (Form1->SplitThread != this) return;
    Form1->StatusBar1->SimpleText = text;
}

void MorcelT::ShowPieceDone() {
    // Half of the disk's work is its writing.
    ShowProgress(job_.Size - static_cast<std::int64_t>(diskRemaining_) +
                 static_cast<std::int64_t>((diskRemaining_ - Remaining) / 2));
    // The next piece goes on the same disk.
    ShowStatus("Disquette " + IntToStr(DiskNumber) + " en cours.");
}

void MorcelT::CountDisk() {
    // Counted at once, with nothing left to remove: a stop from here keeps the disk's
    // pieces, and the count file and the list that came with it.
    tally_->CountDisk(PieceNumber - 1, DiskNumber, digests_, diskWritten_,
                      Remaining == 0 ? wholeDigest_ : AnsiString(), countOnDisk_);
}

void MorcelT::ShowCounted() {
    Form1->PiecesDone = PieceNumber - 1;
    Form1->DisksUsed = DiskNumber;
}

void MorcelT::ShowDiskDone() {
    ShowStatus("Disquette " + IntToStr(DiskNumber) + " terminée.");
    ShowProgress(job_.Size - static_cast<std::int64_t>(Remaining));
}

void MorcelT::ReportProgress(std::int64_t done) {
    if (!pace_.Due()) return;
    Queue([this, done] { ShowProgress(done); });
}

void MorcelT::ShowProgress(std::int64_t done) {
    // Queued: the split may have ended, or another begun, since.
    if (Form1->SplitThread != this) return;
    Form1->ProgressBar1->Position = ProgressUnits(done, job_.Size);
    if (job_.Size > 0) Application->ShowProgress(static_cast<double>(done) / static_cast<double>(job_.Size));
}

void MorcelT::FormatDisk() {
    UINT drive = static_cast<UINT>(std::toupper(static_cast<unsigned char>(DriveRoot[0])) - 'A');
    SHFormatDrive(Form1->Handle(), drive, SHFMT_ID_DEFAULT, 0);
}
