#include "MorcelT.h"

#include "MorcelFN.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>

namespace {

// The window follows a piece at this pace at most.
constexpr auto kReportEvery = std::chrono::milliseconds(100);

}  // namespace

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
    default: return "erreur d'entrée-sortie (code " + IntToStr(error) + ")";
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

MorcelT::MorcelT(bool CreateSuspended, AnsiString Root) : TThread(CreateSuspended) {
    DiskNumber = 1;
    DriveRoot = std::move(Root);
    SetPriority(tpLower);
    EraseMedium = Form1->CheckBox1->Checked;
    OnTerminate = [](TObject* sender) { Form1->SplitFinished(sender); };
    // Our own handle: closing SourceHandle at the end never pulls it from under a read.
    source_ = FileDuplicate(SourceHandle);
    stamped_ = FileGetStamp(source_, stamp_);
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
    return !stamped_ || !FileGetStamp(source_, now) || now != stamp_;
}

void MorcelT::EndWithChangedSource() {
    ClosePiece();
    Fail("Le fichier d'origine a été modifié pendant le découpage.\nLe découpage est incomplet : " +
         CompletePiecesText(DiskNumber - 1));
    Terminate();
}

MorcelT::~MorcelT() {
    ClosePiece();
    if (source_ >= 0) FileClose(source_);
}

void MorcelT::ClosePiece() {
    if (piece_ >= 0) FileClose(piece_);
    piece_ = -1;
}

void MorcelT::Execute() {
    Remaining = static_cast<std::uint32_t>(SourceSize);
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

void MorcelT::RetryDisk(const AnsiString& name, const AnsiString& what, DWORD error) {
    const bool created = piece_ >= 0;
    ClosePiece();
    const bool deleted = created && DeleteFile(name);
    AnsiString done = !created ? "La" : deleted ? "Le morceau a été effacé ; la" : "Le morceau n'a pas pu être effacé ; la";
    AnsiString text = what + " : " + DiskErrorText(error) + ".\n" + done + " disquette n°" + IntToStr(DiskNumber) +
                      " va être redemandée.";
    MessageBoxA(nullptr, text.c_str(), "Découpage", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

void MorcelT::WriteNextDisk() {
    CheckPoint();
    if (Remaining == 0) {
        Terminate();
        return;
    }
    AnsiString name = PieceName(DriveRoot, BaseName, DiskNumber);
    if (name.empty()) {
        Fail("Le découpage s'arrête : il faudrait un disque n°" + IntToStr(DiskNumber) +
             ", mais les noms des morceaux n'admettent que six chiffres.");
        Terminate();
        return;
    }

    PromptForDisk();
    CheckPoint();
    // The pieces must join into the file as it was when the split started.
    if (SourceChanged()) return EndWithChangedSource();
    piece_ = FileCreate(name);
    if (piece_ < 0) {
        const DWORD error = GetLastError();
        // Another disk of the same kind refuses the same name: asking again cannot help.
        if (error == ERROR_INVALID_NAME) {
            Fail("Le disque de " + DriveRoot + " refuse le nom de fichier « " + PieceName("", BaseName, DiskNumber) +
                 " » : il est trop long ou contient un caractère interdit sur ce disque (? : * \" < > | \\).\n"
                 "Renommez le fichier d'origine avec un nom plus court, sans ces caractères, puis recommencez "
                 "le découpage.\nLe découpage est incomplet : " +
                 CompletePiecesText(DiskNumber - 1));
            Terminate();
            return;
        }
        return RetryDisk(name, "Impossible de créer " + name, error);
    }
    // A count file on this disk ends an older set of the same name: left here, it would
    // end the new set early.
    AnsiString oldCount = CountFileName(DriveRoot, BaseName);
    if (FileExists(oldCount) && !DeleteFile(oldCount))
        return RetryDisk(name, "Impossible d'effacer l'ancien " + oldCount, GetLastError());
    // A new file is not on the medium until its directory is.
    if (!FlushDirectoryOf(name))
        return RetryDisk(name, "Impossible d'écrire sur le disque de " + DriveRoot, GetLastError());

    CheckPoint();
    std::uint64_t available = 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceExA(DriveRoot.c_str(), &available, nullptr, nullptr) ||
        !GetDiskFreeSpaceA(DriveRoot.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return RetryDisk(name, "Impossible de mesurer la place libre de " + DriveRoot, GetLastError());
    FreeSpace = available;
    std::uint64_t pieceSize = std::min<std::uint64_t>(FreeSpace, Remaining);
    // The count file goes beside the last piece: keep one allocation unit for it, and
    // send the bytes that no longer fit to one more disk.
    std::uint64_t unit = std::uint64_t(sectorsPerCluster) * bytesPerSector;
    // A disk of a single unit keeps nothing back: an empty piece would leave the same
    // bytes for every next disk, and the split would never end. The count file then asks
    // for a disk with room.
    if (pieceSize == Remaining && FreeSpace - pieceSize < unit && FreeSpace > unit) pieceSize = FreeSpace - unit;

    Synchronize([this] { ShowDiskStarted(); });

    std::int64_t start = FileSeek(source_, 0, 1);
    const std::int64_t before = static_cast<std::int64_t>(SourceSize) - Remaining;
    TCopyResult copy = writer_.Copy(source_, piece_, pieceSize, [this] { CheckPoint(); },
                                    [this, before](std::uint64_t written) {
                                        ReportProgress(before + static_cast<std::int64_t>(written));
                                    });
    // The medium held less than it showed (a file system's own blocks count too) and the
    // last piece took the count file's room: the piece gives its last unit back, and
    // that unit goes to one more disk.
    std::uint64_t left = 0;
    if (copy.Outcome == coDone && copy.Written == Remaining && copy.Written > 0 &&
        copy.Written > unit && GetDiskFreeSpaceExA(DriveRoot.c_str(), &left, nullptr, nullptr) && left < unit) {
        std::uint64_t kept = copy.Written - unit;
        if (FileTruncate(piece_, static_cast<std::int64_t>(kept)) && FileFlush(piece_)) {
            FileSeek(source_, start + static_cast<std::int64_t>(kept), 0);
            copy.Written = kept;
        }
    }
    switch (copy.Outcome) {
    case coDone:
    case coDiskFull:
    case coFileTooLarge:   // this piece is full
        break;
    case coWriteFailed:
        FileSeek(source_, start, 0);
        return RetryDisk(name, "L'écriture de " + name + " a échoué", copy.Error);
    case coReadFailed:
    case coSourceShort:
        ClosePiece();
        Fail((copy.Outcome == coReadFailed
                  ? "La lecture du fichier d'origine a échoué (" + DiskErrorText(copy.Error) + ")."
                  : AnsiString("Le fichier d'origine a raccourci pendant le découpage.")) +
             "\nLe découpage est incomplet : " + CompletePiecesText(DiskNumber - 1));
        Terminate();
        return;
    }
    // A piece read while the source changed may mix old and new bytes.
    if (SourceChanged()) return EndWithChangedSource();
    ClosePiece();

    Remaining -= static_cast<std::uint32_t>(copy.Written);
    // Unmounted so that it can be pulled out clean; the last one after its count file.
    if (Remaining > 0) FlushDrive(DriveRoot);
    Synchronize([this] { ShowDiskDone(); });
    ++DiskNumber;
}

void MorcelT::ShowDiskStarted() {
    Form1->ProgressBar1->Max = SourceSize;
    Form1->StatusBar1->SimpleText = "Disquette " + IntToStr(DiskNumber) + " en cours.";
}

void MorcelT::ShowDiskDone() {
    // Counted before the window hears of it: "Stoppe" pressed from here counts this pass.
    FinishedPasses.store(DiskNumber);
    Form1->StatusBar1->SimpleText = "Disquette " + IntToStr(DiskNumber) + " terminée.";
    Form1->ProgressBar1->Position = static_cast<int>(SourceSize - static_cast<std::int64_t>(Remaining));
    if (SourceSize > 0) Application->ShowProgress(static_cast<double>(Form1->ProgressBar1->Position) / SourceSize);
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
    Form1->ProgressBar1->Position = static_cast<int>(done);
    if (SourceSize > 0) Application->ShowProgress(static_cast<double>(done) / SourceSize);
}

void MorcelT::FormatDisk() {
    UINT drive = static_cast<UINT>(std::toupper(static_cast<unsigned char>(DriveRoot[0])) - 'A');
    SHFormatDrive(Form1->Handle(), drive, SHFMT_ID_DEFAULT, 0);
}

