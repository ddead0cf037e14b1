#include "DiskSteps.h"

#include <platform/SysUtils.h>
#include <platform/WinApi.h>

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
    default: return SysErrorMessage(error);
    }
}

bool ReleaseMedium(const AnsiString& root, const char* caption,
                   const std::function<AnsiString(const AnsiString&)>& refused, const std::function<void()>& checkpoint) {
    for (;;) {
        checkpoint();
        if (FlushDrive(root) || GetLastError() == ERROR_NOT_SUPPORTED) return true;
        const AnsiString text = refused(DiskErrorText(GetLastError()));
        if (MessageBoxA(nullptr, text.c_str(), caption, MB_RETRYCANCEL | MB_ICONWARNING | MB_TASKMODAL) != IDRETRY)
            return false;
    }
}

bool ReportPace::Due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kReportEvery) return false;
    last_ = now;
    return true;
}
