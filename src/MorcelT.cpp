#include "MorcelT.h"

#include "MorcelFN.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <chrono>
#include <cctype>
#include <cstdio>

namespace {

// The window follows a piece at this pace at most.
constexpr auto kReportEvery = std::chrono::milliseconds(100);

}  // namespace

int ProgressUnits(std::int64_t bytes, std::int64_t total) {
    // The bar's range is 32-bit: a source of 2 GiB or more counts in units of 2^shift
    // bytes, the smallest power of two that brings its size within range, so that the
    // last position is the maximum exactly. Smaller sources count in bytes.
    int shift = 0;
    while ((total >> shift) > INT_MAX) ++shift;
    return static_cast<int>(std::clamp<std::int64_t>(bytes, 0, total) >> shift);
}

std::uint64_t LargestFileOn(const AnsiString& driveRoot) {
    char fileSystem[32];
    if (!GetVolumeInformationA(driveRoot.c_str(), fileSystem, sizeof fileSystem, nullptr)) return UINT64_MAX;
    // FAT12, FAT16 and FAT32 alike hold files of 4 GiB less one byte. A MiB less: the
    // fsck.fat that distributions still ship (dosfstools 4.2) cuts a file whose size
    // rounds up to 4 GiB in clusters down to nothing.
    if (std::strncmp(fileSystem, "FAT", 3) == 0) return (std::uint64_t(1) << 32) - (1u << 20);
    return UINT64_MAX;
}

AnsiString CompletePiecesText(int done) {
    if (done <= 0) return "aucun morceau n'est complet.";
    if (done == 1) return "seul le morceau 1 est complet.";
    return "seuls les morceaux 1 à " + IntToStr(done) + " sont complets.";
}

AnsiString DiskErrorText(std::uint32_t error) {
    switch (error) {
    case ERROR_NOT_READY: return "aucun disque n'est prêt dans l'unité";
    case ERROR_WRITE_PROTECT: return "le disque est protégé en écriture";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "le disque est plein";
    case ERROR_ACCESS_DENIED: return "accès refusé";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND: return "unité ou dossier introuvable";
    case ERROR_INVALID_NAME: return "nom de fichier refusé par le disque";
    default: return SysErrorMessage(error) + " (code " + IntToStr(error) + ")";
    }
}

AnsiString PieceName(const AnsiString& driveRoot, const AnsiString& baseName, int diskNumber) {
    char suffix[8];
    if (diskNumber < 0 || diskNumber > 999999) return AnsiString();
    std::snprintf(suffix, sizeof suffix, ".%03d", diskNumber);
    return driveRoot + baseName + suffix;
}

AnsiString CountFileName(const AnsiString& driveRoot, const AnsiString& baseName) {
    return driveRoot + baseName + ".mcl";
}

MorcelT::MorcelT(bool CreateSuspended, SplitJob Job)
    : TThread(CreateSuspended), DriveRoot(Job.DriveRoot), job_(std::move(Job)), EraseMedium(job_.EraseMedium) {
    SetPriority(tpLower);
    OnTerminate = [](TObject* sender) { Form1->SplitFinished(sender); };
    stamped_ = FileGetStamp(job_.Source, stamp_);
}

AnsiString MorcelT::Failure() const {
    std::lock_guard lock(failureMutex_);
    return failure_;
}

void MorcelT::Fail(const AnsiString& why) {
    std::lock_guard lock(failureMutex_);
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
    MessageBoxA(nullptr, prompt.c_str(), "Découpage", MB_OK | MB_TASKMODAL);
    if (!EraseMedium) return;
    CheckPoint();
    if (std::toupper(static_cast<unsigned char>(DriveRoot[0])) <= 'B') {
        FormatDisk();
    } else if (MessageBoxA(nullptr, "Le disque indiqué est un disque dur.\nVoulez-vous effacer tout de même ?",
                           "Attention", MB_YESNO | MB_ICONWARNING) == IDYES) {
        FormatDisk();
    }
}

bool MorcelT::DropPiece(const AnsiString& name) {
    ClosePiece();
    // A stop from here leaves the piece: the count never names it.
    CheckPoint();
    // Gone from the directory is not gone from the disk: a medium that turned read-only
    // keeps the piece unless the directory reaches it.
    return DeleteFile(name) && FlushDirectoryOf(name);
}

void MorcelT::RetryDisk(const AnsiString& name, const AnsiString& what, DWORD error) {
    const bool created = piece_ >= 0;
    const bool deleted = created && DropPiece(name);
    AnsiString done = !created ? "La" : deleted ? "Le morceau a été effacé ; la" : "Le morceau n'a pas pu être effacé ; la";
    AnsiString text = what + " : " + DiskErrorText(error) + ".\n" + done + " disquette n°" + IntToStr(DiskNumber) +
                      " va être redemandée.";
    MessageBoxA(nullptr, text.c_str(), "Découpage", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

void MorcelT::RetryAfterReadBack(const AnsiString& name, DWORD error) {
    const bool deleted = DropPiece(name);
    const AnsiString why = error == 0 ? AnsiString("ne correspond pas : le disque est défectueux, ou sa capacité réelle "
                                                   "est plus petite que celle qu'il annonce")
                                      : "a échoué : " + DiskErrorText(error);
    const AnsiString text = "La disquette n°" + IntToStr(DiskNumber) + " a été écrite, mais sa relecture " + why +
                            ".\n" + (deleted ? "Le morceau a été effacé" : "Le morceau n'a pas pu être effacé") +
                            " ; insérez un autre disque.";
    MessageBoxA(nullptr, text.c_str(), "Découpage", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

void MorcelT::EndIncomplete(const AnsiString& name, const AnsiString& why) {
    AnsiString dropped;
    if (piece_ >= 0) {
        dropped = DropPiece(name) ? "Le morceau n°" + IntToStr(PieceNumber) + ", incomplet, a été effacé.\n"
                                  : "Le morceau n°" + IntToStr(PieceNumber) + ", incomplet, n'a pas pu être effacé.\n";
    }
    Fail(why + "\n" + dropped + "Le découpage est incomplet : " + CompletePiecesText(PieceNumber - 1));
    Terminate();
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

    PromptForDisk();
    CheckPoint();
    // The pieces must join into the file as it was when the split started.
    if (SourceChanged())
        return EndIncomplete(AnsiString(), "Le fichier d'origine a été modifié pendant le découpage.");
    // A file system that caps the size of a file may take several pieces on one disk.
    for (bool first = true;; first = false) {
        const PieceEnd end = WritePiece(first);
        if (end == PieceEnd::Dropped) return;
        if (end != PieceEnd::Capped || Remaining == 0) break;
        CheckPoint();
        std::uint64_t left = 0;
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
        if (!GetDiskFreeSpaceExA(DriveRoot.c_str(), &left, nullptr, nullptr) ||
            !GetDiskFreeSpaceA(DriveRoot.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
            break;
        // No more than the count file's unit left: the next disk takes the rest.
        if (left <= std::uint64_t(sectorsPerCluster) * bytesPerSector) break;
        Synchronize([this] { ShowPieceDone(); });
        if (!PieceNameFits()) return;
    }
    // Unmounted so that it can be pulled out clean; the last one after its count file.
    if (Remaining > 0) {
        CheckPoint();
        FlushDrive(DriveRoot);
    }
    Synchronize([this] { ShowDiskDone(); });
    ++DiskNumber;
}

bool MorcelT::PieceNameFits() {
    if (!PieceName(DriveRoot, job_.BaseName, PieceNumber).empty()) return true;
    Fail("Le découpage s'arrête : il faudrait un " +
         (PieceNumber == DiskNumber ? "disque n°" : AnsiString("morceau n°")) + IntToStr(PieceNumber) +
         ", mais les noms des morceaux n'admettent que six chiffres.");
    Terminate();
    return false;
}

MorcelT::PieceEnd MorcelT::WritePiece(bool firstOnDisk) {
    const AnsiString name = PieceName(DriveRoot, job_.BaseName, PieceNumber);
    CheckPoint();
    piece_ = FileCreate(name);
    if (piece_ < 0) {
        const DWORD error = GetLastError();
        // Another disk of the same kind refuses the same name: asking again cannot help.
        if (error == ERROR_INVALID_NAME) {
            Fail("Le disque de " + DriveRoot + " refuse le nom de fichier « " + PieceName("", job_.BaseName, PieceNumber) +
                 " » : il est trop long ou contient un caractère interdit sur ce disque (? : * \" < > | \\).\n"
                 "Renommez le fichier d'origine avec un nom plus court, sans ces caractères, puis recommencez "
                 "le découpage.\nLe découpage est incomplet : " +
                 CompletePiecesText(PieceNumber - 1));
            Terminate();
            return PieceEnd::Dropped;
        }
        RetryDisk(name, "Impossible de créer " + name, error);
        return PieceEnd::Dropped;
    }
    // A count file on this disk ends an older set of the same name: left here, it would
    // end the new set early.
    CheckPoint();
    AnsiString oldCount = CountFileName(DriveRoot, job_.BaseName);
    if (FileExists(oldCount) && !DeleteFile(oldCount)) {
        RetryDisk(name, "Impossible d'effacer l'ancien " + oldCount, GetLastError());
        return PieceEnd::Dropped;
    }
    // A new file is not on the medium until its directory is.
    CheckPoint();
    if (!FlushDirectoryOf(name)) {
        RetryDisk(name, "Impossible d'écrire sur le disque de " + DriveRoot, GetLastError());
        return PieceEnd::Dropped;
    }

    CheckPoint();
    std::uint64_t available = 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceExA(DriveRoot.c_str(), &available, nullptr, nullptr) ||
        !GetDiskFreeSpaceA(DriveRoot.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) {
        RetryDisk(name, "Impossible de mesurer la place libre de " + DriveRoot, GetLastError());
        return PieceEnd::Dropped;
    }
    FreeSpace = available;
    std::uint64_t pieceSize = std::min<std::uint64_t>(FreeSpace, Remaining);
    // A piece must fit the file system: FAT holds no file of 4 GiB.
    const std::uint64_t largest = LargestFileOn(DriveRoot);
    const bool planCapped = largest < pieceSize;
    if (planCapped) pieceSize = largest;
    // The count file goes beside the last piece: keep one allocation unit for it, and
    // send the bytes that no longer fit to one more disk.
    std::uint64_t unit = std::uint64_t(sectorsPerCluster) * bytesPerSector;
    // A disk of a single unit keeps nothing back: an empty piece would leave the same
    // bytes for every next disk, and the split would never end. The count file then asks
    // for a disk with room.
    if (pieceSize == Remaining && FreeSpace - pieceSize < unit && FreeSpace > unit) pieceSize = FreeSpace - unit;

    if (firstOnDisk) Synchronize([this] { ShowDiskStarted(); });

    std::int64_t start = FileSeek(job_.Source, 0, 1);
    const std::int64_t before = job_.Size - static_cast<std::int64_t>(Remaining);
    // Writing and reading back are the piece's work: each moves the bar half its way.
    TCopyResult copy = writer_.Copy(job_.Source, piece_, pieceSize, [this] { CheckPoint(); },
                                    [this, before](std::uint64_t written) {
                                        ReportProgress(before + static_cast<std::int64_t>(written / 2));
                                    });
    // The medium held less than it showed (a file system's own blocks count too) and the
    // last piece took the count file's room: the piece gives its last unit back, and
    // that unit goes to one more disk.
    std::uint64_t left = 0;
    if (copy.Outcome == coDone && copy.Written == Remaining && copy.Written > 0 && copy.Written > unit) {
        CheckPoint();
        if (GetDiskFreeSpaceExA(DriveRoot.c_str(), &left, nullptr, nullptr) && left < unit) {
            std::uint64_t kept = copy.Written - unit;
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
            FileSeek(job_.Source, start, 0);
            EndIncomplete(name, "Le disque de " + DriveRoot + " n'accepte plus aucun octet dans un fichier.");
            return PieceEnd::Dropped;
        }
        capped = true;
        break;
    case coMismatch:   // the read-back's outcome, never a copy's
    case coWriteFailed:
        FileSeek(job_.Source, start, 0);
        RetryDisk(name, "L'écriture de " + name + " a échoué", copy.Error);
        return PieceEnd::Dropped;
    case coReadFailed:
        EndIncomplete(name, "La lecture du fichier d'origine a échoué (" + DiskErrorText(copy.Error) + ").");
        return PieceEnd::Dropped;
    case coSourceShort:
        EndIncomplete(name, "Le fichier d'origine a raccourci pendant le découpage.");
        return PieceEnd::Dropped;
    }
    // A bad disk, or one that holds less than it claims, takes writes that it cannot give
    // back: the piece counts once it reads back from the disk as the source's bytes.
    if (copy.Written > 0) {
        Synchronize([this] { ShowChecking(); });
        const std::uint64_t written = copy.Written;
        const TCopyResult check = writer_.Compare(
            job_.Source, start, piece_, 0, written, [this] { CheckPoint(); },
            [this, before, written](std::uint64_t checked) {
                ReportProgress(before + static_cast<std::int64_t>((written + checked) / 2));
            });
        if (check.Outcome == coReadFailed) {
            EndIncomplete(name, "La lecture du fichier d'origine a échoué (" + DiskErrorText(check.Error) + ").");
            return PieceEnd::Dropped;
        }
        if (check.Outcome != coDone) {
            FileSeek(job_.Source, start, 0);
            RetryAfterReadBack(name, check.Error);
            return PieceEnd::Dropped;
        }
    }
    // A piece read while the source changed may mix old and new bytes.
    if (SourceChanged()) {
        EndIncomplete(name, "Le fichier d'origine a été modifié pendant le découpage.");
        return PieceEnd::Dropped;
    }
    CheckPoint();
    ClosePiece();
    Remaining -= copy.Written;
    ++PieceNumber;
    return capped ? PieceEnd::Capped : PieceEnd::Whole;
}

void MorcelT::ShowDiskStarted() {
    Form1->ProgressBar1->Max = ProgressUnits(job_.Size, job_.Size);
    Form1->StatusBar1->SimpleText = "Disquette " + IntToStr(DiskNumber) + " en cours.";
}

void MorcelT::ShowChecking() {
    Form1->StatusBar1->SimpleText = "Disquette " + IntToStr(DiskNumber) + " : vérification…";
}

void MorcelT::ShowPieceDone() {
    // Counted before anything else: "Stoppe" pressed from here counts this piece.
    Form1->PiecesDone = PieceNumber - 1;
    Form1->DisksUsed = DiskNumber;
    ShowProgress(job_.Size - static_cast<std::int64_t>(Remaining));
    // The next piece goes on the same disk.
    Form1->StatusBar1->SimpleText = "Disquette " + IntToStr(DiskNumber) + " en cours.";
}

void MorcelT::ShowDiskDone() {
    // Counted before the window shows it: "Stoppe" pressed from here counts this pass.
    Form1->PiecesDone = PieceNumber - 1;
    Form1->DisksUsed = DiskNumber;
    Form1->StatusBar1->SimpleText = "Disquette " + IntToStr(DiskNumber) + " terminée.";
    ShowProgress(job_.Size - static_cast<std::int64_t>(Remaining));
}

void MorcelT::ReportProgress(std::int64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport_ < kReportEvery) return;
    lastReport_ = now;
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

SplitEnd::SplitEnd(AnsiString driveRoot, AnsiString baseName, int count, int disks, HWND owner)
    : TThread(true),
      driveRoot_(std::move(driveRoot)),
      baseName_(std::move(baseName)),
      count_(count),
      disks_(disks),
      owner_(owner) {}

void SplitEnd::Execute() {
    // The count file must reach the disk: a failure is told, and the disk asked again.
    const AnsiString countName = CountFileName(driveRoot_, baseName_);
    for (;;) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(count_), static_cast<unsigned char>(count_ >> 8),
                                        static_cast<unsigned char>(count_ >> 16), static_cast<unsigned char>(count_ >> 24)};
        const int handle = FileCreate(countName);
        bool ok = handle >= 0 && FileWrite(handle, bytes, 4) == 4 && FileFlush(handle);
        DWORD error = ok ? 0 : GetLastError();
        // Read back from the disk, as the pieces are.
        bool readsBack = true;
        if (ok && !FileReadsBack(handle, bytes, 4, error)) ok = readsBack = false;
        if (handle >= 0) FileClose(handle);
        // The error told is the one of the step that failed.
        if (ok && !FlushDirectoryOf(countName)) {
            ok = false;
            error = GetLastError();
        }
        if (ok) {
            written_ = true;
            break;
        }
        if (handle >= 0) DeleteFile(countName);
        // A name the disk refuses is refused by any disk of its kind: no retry.
        if (error == ERROR_INVALID_NAME) break;
        const AnsiString why = readsBack || error != 0 ? DiskErrorText(error)
                                                       : AnsiString("sa relecture ne correspond pas, le disque est défectueux");
        const AnsiString text = "Le fichier " + countName + " n'a pas pu être écrit : " + why +
                                ".\nRemettez la disquette n°" + IntToStr(disks_ > 0 ? disks_ : 1) +
                                ", ou un autre disque qui a de la place, dans " + driveRoot_ +
                                " puis choisissez Réessayer.";
        if (MessageBoxA(owner_, text.c_str(), "Le Morcelor", MB_RETRYCANCEL | MB_ICONWARNING) != IDRETRY) break;
    }
    FlushDrive(driveRoot_);
}
