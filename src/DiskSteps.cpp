/*
 * Turns disk errors into French phrases for the user, flushes a drive behind a retry dialog and
 * spaces out progress reports. LastErrorText picks the DiskErrorText overload to use, and the
 * detailed one falls back on the code-only one when errno adds nothing. The last error must be
 * read before another platform call can replace it.
 */
#include "DiskSteps.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <cerrno>

namespace {

// The window follows a long step at this pace at most.
constexpr auto kReportEvery = std::chrono::milliseconds(100);

}  // namespace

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
    // Refused on this thread: the holder is the one it met.
    case ERROR_DRIVE_LOCKED:
        return "le disque est déjà en cours d'écriture par un autre découpage du Morcelor" +
               DriveLockHolderText(LastDriveLockHolder());
    default: return SysErrorMessage(error);
    }
}

AnsiString DiskErrorText(const TSystemError& error) {
    AnsiString words;
    switch (error.Errno) {
    case 0: return DiskErrorText(error.Code);
    case ENOTCONN:
    case ECONNABORTED:
    case ESHUTDOWN: words = "le stockage ne répond plus : sa connexion a été coupée"; break;
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH: words = "le stockage ne répond pas"; break;
    case ESTALE: words = "le fichier n'existe plus sur le stockage (il a été remplacé ou effacé ailleurs)"; break;
    case EMFILE: words = "le programme a trop de fichiers ouverts"; break;
    case ENFILE: words = "le système a trop de fichiers ouverts"; break;
    case ESPIPE: words = "ce n'est pas un fichier ordinaire"; break;
    case ENOMEDIUM: return DiskErrorText(ERROR_NOT_READY);
    // ERROR_GEN_FAILURE with EIO keeps the code's own words; with another unlisted errno it gets
    // that errno's number.
    default:
        // A code the system shares among many causes: the errno says which.
        if (error.Code != ERROR_GEN_FAILURE || error.Errno == EIO) return DiskErrorText(error.Code);
        words = "erreur du système n°" + IntToStr(error.Errno);
    }
    // Only the cases that break get here. With Operation "lecture" and Path "a:\x", ETIMEDOUT ends
    // in " (lecture de « a:\x »)"; with no Operation, in " (accès à « a:\x »)".
    if (!error.Path.empty())
        words += " (" + (error.Operation.empty() ? AnsiString("accès à") : error.Operation + " de") + " « " + error.Path + " »)";
    return words;
}

// Path stays empty, so the result has no parenthesis.
AnsiString DiskErrorText(std::uint32_t error, int err) {
    TSystemError system;
    system.Code = error;
    system.Errno = err;
    return DiskErrorText(system);
}

AnsiString DriveLockHolderText(const TDriveLock& lock) {
    // The leading space lets callers append the result directly. A busy lock with pid 412, no
    // program and user "u" gives " (utilisateur u, processus 412)".
    if (lock.State != dlBusy || lock.HolderPid <= 0) return AnsiString();
    AnsiString holder;
    if (!lock.HolderProgram.empty()) holder += "programme " + lock.HolderProgram + ", ";
    if (!lock.HolderUser.empty()) holder += "utilisateur " + lock.HolderUser + ", ";
    return " (" + holder + "processus " + IntToStr(lock.HolderPid) + ")";
}

AnsiString LastErrorText() {
    const DWORD code = GetLastError();
    const TSystemError system = GetLastSystemError();
    // The system error's errno and path are used only if its code matches the last error;
    // otherwise they may describe a different failure.
    return system.Code == code ? DiskErrorText(system) : DiskErrorText(code);
}

bool ReleaseMedium(const AnsiString& root, const char* caption,
                   const std::function<AnsiString(const AnsiString&)>& refused, const std::function<void()>& checkpoint) {
    for (;;) {
        checkpoint();
        // The checkpoint runs before the flush, so it cannot disturb the error read here and
        // below.
        if (FlushDrive(root) || GetLastError() == ERROR_NOT_SUPPORTED) return true;
        const AnsiString text = refused(DiskErrorText(GetLastError()));
        if (MessageBoxA(nullptr, text.c_str(), caption, MB_RETRYCANCEL | MB_ICONWARNING | MB_TASKMODAL) != IDRETRY)
            return false;
    }
}

bool ReportPace::Due() {
    const auto now = std::chrono::steady_clock::now();
    // A refused call leaves last_ alone, so frequent calls cannot postpone a report: after one at
    // 0 ms, 60 is refused, 120 passes, and the next is due from 220.
    if (now - last_ < kReportEvery) return false;
    last_ = now;
    return true;
}
