// Run-time functions: numbers as text, the command line and fnsplit. File handles are in
// SysUtilsFiles.cpp.
#include <platform/SysUtils.h>

#include <platform/WinBase.h>
#include <runtime/DrivePaths.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {


// ---------------------------------------------------------------- command line

struct CommandLine {
    std::mutex mutex;
    std::vector<std::string> args;
};

CommandLine& Args() {
    static CommandLine commandLine;
    return commandLine;
}

// Full path of the running program, as Windows gives it; argv[0] may be relative.
std::string ProgramPath(const std::string& argv0) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : argv0;
}

// ---------------------------------------------------------------- fnsplit

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Copies `part` into a buffer of `size` bytes, cut to size - 1 bytes without splitting
// a UTF-8 character in two.
void CopyPart(char* out, std::string_view part, int size) {
    if (!out) return;
    std::size_t n = std::min(part.size(), static_cast<std::size_t>(size - 1));
    if (n < part.size())
        while (n > 0 && (static_cast<unsigned char>(part[n]) & 0xC0) == 0x80) --n;
    part.copy(out, n);
    out[n] = '\0';
}

}  // namespace


// ---------------------------------------------------------------- numbers, command line

AnsiString IntToStr(long long value) { return std::to_string(value); }

AnsiString SysErrorMessage(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS: return "aucune erreur";
    case ERROR_FILE_NOT_FOUND: return "fichier introuvable";
    case ERROR_PATH_NOT_FOUND: return "dossier introuvable";
    case ERROR_ACCESS_DENIED: return "accès refusé";
    case ERROR_INVALID_HANDLE: return "fichier non ouvert";
    case ERROR_NOT_ENOUGH_MEMORY: return "mémoire insuffisante";
    case ERROR_WRITE_PROTECT: return "le disque est protégé en écriture";
    case ERROR_NOT_READY: return "aucun disque n'est prêt dans l'unité";
    case ERROR_WRITE_FAULT: return "le disque n'a pas pu être écrit";
    case ERROR_READ_FAULT: return "le disque n'a pas pu être lu";
    case ERROR_GEN_FAILURE: return "erreur d'entrée-sortie : le disque a été retiré ou il est défectueux";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "le fichier est utilisé par un autre programme";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return "le disque est plein";
    case ERROR_INVALID_PARAMETER: return "opération refusée par le système";
    case ERROR_INVALID_NAME: return "nom de fichier refusé";
    case ERROR_DIRECTORY: return "nom de dossier incorrect";
    case ERROR_FILE_TOO_LARGE: return "fichier trop gros pour ce disque";
    case ERROR_BUSY: return "le disque est utilisé par un autre programme";
    case ERROR_DRIVE_LOCKED: return "le disque est déjà en cours d'écriture par un autre découpage";
    case ERROR_CANT_ACCESS_FILE: return "le nom est déjà pris par un lien ou par un fichier spécial";
    case ERROR_ALREADY_EXISTS: return "un fichier de ce nom existe déjà";
    case ERROR_NO_MORE_FILES: return "aucun fichier";
    default: return "erreur du système";
    }
}

void SetCommandLine(int argc, char** argv) {
    auto& cl = Args();
    std::lock_guard lock(cl.mutex);
    cl.args.assign(argv, argv + std::max(argc, 0));
}

int ParamCount() {
    auto& cl = Args();
    std::lock_guard lock(cl.mutex);
    return cl.args.empty() ? 0 : static_cast<int>(cl.args.size()) - 1;
}

// The shell has already split the line: a quoted path with blanks is one argument.
AnsiString ParamStr(int index) {
    auto& cl = Args();
    std::lock_guard lock(cl.mutex);
    if (index == 0) return ProgramPath(cl.args.empty() ? "" : cl.args[0]);
    if (index < 0 || index >= static_cast<int>(cl.args.size())) return "";
    return cl.args[static_cast<std::size_t>(index)];
}

// ---------------------------------------------------------------- fnsplit

// The extension starts at the last dot of the last component, so that name + extension
// give that component back. A last component "." or ".." names a directory: it goes with
// the directory part, and name and extension stay empty.
int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
    std::string_view rest = path ? path : "";
    std::string_view drivePart, dirPart, last;
    if (platform_detail::HasDriveLetter(rest)) {
        drivePart = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    // Only '/' separates directories here; a '\' is part of a name, but for the one
    // that marks a drive's root ("a:\rapport.doc").
    std::size_t root = 0;
    if (!drivePart.empty() && !rest.empty() && (rest[0] == '\\' || rest[0] == '/')) root = 1;
    auto slash = rest.find_last_of('/');
    if ((slash == std::string_view::npos || slash < root) && root) slash = 0;
    if (slash != std::string_view::npos) dirPart = rest.substr(0, slash + 1);
    last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." || last == "..") {
        dirPart = rest;
        last = {};
    }
    const auto dot = last.rfind('.');
    const std::string_view namePart = last.substr(0, dot);
    const std::string_view extPart = dot == std::string_view::npos ? std::string_view() : last.substr(dot);

    CopyPart(drive, drivePart, MAXDRIVE);
    CopyPart(dir, dirPart, MAXDIR);
    CopyPart(name, namePart, MAXFILE);
    CopyPart(ext, extPart, MAXEXT);

    int flags = 0;
    if (!drivePart.empty()) flags |= DRIVE;
    if (!dirPart.empty()) flags |= DIRECTORY;
    if (!namePart.empty()) flags |= FILENAME;
    if (!extPart.empty()) flags |= EXTENSION;
    if (HasWildcards(namePart) || HasWildcards(extPart)) flags |= WILDCARDS;
    return flags;
}
