// Start-up: the command line, the application object, its windows, the message loop.
// "--recoller", or a set's count file or list, opens the join window instead of the split's.
#include "Morcelor.h"

#include "FenAbout.h"
#include "MorcelFN.h"
#include "PieceSet.h"
#include "Recoller.h"

#include <platform/Forms.h>
#include <platform/SysUtils.h>
#include <platform/WinBase.h>

#include <atomic>
#include <cstdio>

// Goes through the arguments once, left to right. A bad argument returns at once, while --help and
// --version are only noted, so a faulty argument after them still gets the line refused.
StartOptions ParseStartOptions(const std::vector<AnsiString>& args) {
    StartOptions o;
    // Hands back a copy of the options as read so far, marked refused; AnswerInTerminal then uses
    // only the action and the reason.
    auto refuse = [&o](const AnsiString& why) {
        o.action = StartOptions::Action::Refuse;
        o.refusal = why;
        return o;
    };
    bool help = false, version = false, options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const AnsiString& arg = args[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--help" || arg == "-h" || arg == "--aide")) {
            help = true;
        } else if (options && arg == "--version") {
            version = true;
        } else if (options && arg == "--recoller") {
            o.join = true;
        } else if (options && arg == "--vers") {
            // The next argument is the folder whatever it looks like: "--vers --recoller" names a
            // folder "--recoller" and leaves join false, so that line is refused at the end.
            if (i + 1 >= args.size()) return refuse("l'option « --vers » demande un dossier");
            o.folder = args[++i];
        } else if (options && arg.rfind("--vers=", 0) == 0) {
            // Seven characters make up "--vers=", so "--vers=/tmp/x" gives "/tmp/x". With nothing
            // after the '=' the folder is empty, which the check at the end cannot tell from no
            // option at all.
            o.folder = arg.substr(7);
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here: the size test lets it through as a file name.
            return refuse("option inconnue « " + arg + " »");
        } else if (o.file.empty()) {
            o.file = arg;
        } else {
            return refuse("un seul fichier à la fois (« " + o.file + " », puis « " + arg + " »)");
        }
    }
    // Judged only after the last argument, since --recoller may follow --vers. Help wins over
    // version, and either wins over a --vers without --recoller.
    if (help) o.action = StartOptions::Action::Help;
    else if (version) o.action = StartOptions::Action::Version;
    else if (!o.folder.empty() && !o.join) return refuse("l'option « --vers » ne va qu'avec « --recoller »");
    return o;
}

// The content decides first, and the file's own name can then only turn the answer to false. For a
// list of the set "a.bin", "copy.sha256" is refused, "A.BIN.SHA256" passes, and "list.txt" passes
// on its content alone.
bool IsSetListText(const AnsiString& fileName, const std::string& text) {
    const AnsiString base = SetOfListText(text);
    if (base.empty()) return false;
    // Its own name, when it has the list's suffix, is the set's.
    const AnsiString own = ExtractFileName(fileName);
    const AnsiString tail = ".sha256";
    if (own.size() > tail.size() && SameNameAnyCase(own.substr(own.size() - tail.size()), tail))
        return SameNameAnyCase(own, base + tail);
    return true;
}

// The ending ".mcl" settles the answer without touching the disk, so it is true even for a path
// that does not exist.
bool IsSetEndFile(const AnsiString& path) {
    const AnsiString tail = ".mcl";
    if (path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) return true;
    // Opening something like a pipe can wait for its other end, and the start of the program waits
    // for this answer.
    if (FileGetKindOf(path) != fkRegular) return false;
    // A list of the largest set is a few tens of megabytes; anything this size is read
    // whole before the first window.
    constexpr unsigned kLargest = 8u << 20;
    const int handle = FileOpen(path, fmOpenRead);
    if (handle < 0) return false;
    // One byte more than the limit: when it gets filled, the file is known to be too large without
    // asking for its size. A file of exactly 8,388,608 bytes is still judged.
    std::string text(kLargest + 1, '\0');
    std::size_t size = 0;
    // A read may give fewer bytes than asked for, so the loop goes on from where the last one
    // ended until nothing more comes or the buffer is full.
    for (int got; size < text.size() &&
                  (got = FileRead(handle, text.data() + size, static_cast<unsigned>(text.size() - size))) > 0;)
        size += static_cast<std::size_t>(got);
    FileClose(handle);
    if (size > kLargest) return false;
    text.resize(size);
    return IsSetListText(path, text);
}

StartOptions CommandLineOptions() {
    std::vector<AnsiString> args;
    // Starts at 1, as argument 0 is the program's own name.
    for (int i = 1; i <= ParamCount(); ++i) args.push_back(ParamStr(i));
    return ParseStartOptions(args);
}

AnsiString UsageText() {
    return "Usage : morcelor [--] [FICHIER]\n"
           "        morcelor --recoller [FICHIER] [--vers DOSSIER]\n"
           "Découpe FICHIER en morceaux sur une série de disques amovibles, ou les recolle.\n"
           "\n"
           "  --recoller         ouvre la fenêtre de recollage ; FICHIER est un morceau de la\n"
           "                     série, son fichier de compte (.mcl) ou sa liste (.sha256)\n"
           "  --vers DOSSIER     avec --recoller : le dossier où écrire le fichier recollé\n"
           "  --version          affiche la version et s'arrête\n"
           "  -h, --help, --aide affiche cette aide et s'arrête\n"
           "  --                 la suite est le nom du fichier, même s'il commence par « - »\n"
           "\n"
           "Plus de détails : man morcelor.\n";
}

namespace {

// A write cut short counts as a failure, so that output sent to a full disk does not end with exit
// code 0.
bool WriteAll(DWORD which, const AnsiString& text) {
    const int written = FileWrite(GetStdHandle(which), text.data(), static_cast<unsigned>(text.size()));
    return written == static_cast<int>(text.size());
}

// "--help" and "--version" answer on the standard output and end, and a line refused
// ends on the standard error, all before any window or display is needed: packaging
// scripts and users in a terminal ask them. -1 when a window is to open.
int AnswerInTerminal(const StartOptions& options) {
    switch (options.action) {
    case StartOptions::Action::Help: return WriteAll(STD_OUTPUT_HANDLE, UsageText()) ? 0 : 1;
    case StartOptions::Action::Version:
        return WriteAll(STD_OUTPUT_HANDLE, AnsiString("Le Morcelor ") + MORCELOR_VERSION + "\n") ? 0 : 1;
    case StartOptions::Action::Refuse:
        // The outcome of this write is not looked at: the line is refused with code 2 whether or
        // not the message got out.
        WriteAll(STD_ERROR_HANDLE, "morcelor : " + options.refusal + ".\nEssayez « morcelor --aide ».\n");
        return 2;
    default: return -1;
    }
}

}  // namespace

// Owned jointly by the probe and its threads, so a thread still held by its place keeps valid
// memory after the probe is gone. The places do not change once the threads run; only the flags
// do, hence the atomics.
struct PlaceProbe::Looks {
    std::vector<AnsiString> places;
    // A plain array, since std::atomic can be neither copied nor moved, which a growing vector
    // would need.
    std::unique_ptr<std::atomic<bool>[]> answered;
};

PlaceProbe::PlaceProbe(const std::vector<AnsiString>& places) : looks_(std::make_shared<Looks>()) {
    looks_->places = places;
    looks_->answered = std::make_unique<std::atomic<bool>[]>(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
        looks_->answered[i] = false;
        // The thread captures its own share of the looks and its index, not the probe itself,
        // which may be destroyed first.
        TThread* look = TThread::CreateAnonymousThread([looks = looks_, i] {
            // The result is dropped: that the call returns at all is the answer, whatever it says
            // of the place.
            FileGetKindOf(looks->places[i]);
            looks->answered[i] = true;
        });
        look->Resume();
    }
}

// Does not wait for the threads: it gives the state at this instant, and a place listed here may
// answer a moment later.
std::vector<AnsiString> PlaceProbe::Unanswered() const {
    std::vector<AnsiString> silent;
    for (std::size_t i = 0; i < looks_->places.size(); ++i)
        if (!looks_->answered[i]) silent.push_back(looks_->places[i]);
    return silent;
}

// Starts with an empty line because it is appended to a question. `what` becomes the subject of
// "ne répond pas", so it must read as one in French.
AnsiString QuitAnywayText(const AnsiString& what) {
    return "\n\nQuitter quand même ? Les fenêtres se fermeront aussitôt ; le programme peut rester présent, sans "
           "fenêtre, tant que " + what + " ne répond pas.";
}

int MorcelorMain(int argc, char** argv) {
    // Comes first, as CommandLineOptions gets the arguments through ParamCount and ParamStr rather
    // than from argv.
    SetCommandLine(argc, argv);
    const StartOptions options = CommandLineOptions();
    if (const int code = AnswerInTerminal(options); code >= 0) return code;
    InitPlatform(argc, argv);
    try {
        Application->Initialize();
        Application->Title = "Le Morcelor";
        Application->HelpFile = MORCELOR_GUIDE;
        Application->DesktopName = "org.example.morcelor.Morcelor";
        bool join = options.join;
        // A count file or a list opened from the file manager is a set to join.
        if (!join && !options.file.empty()) join = IsSetEndFile(options.file);
        if (join) {
            Application->CreateForm(FenRecoller);
        } else {
            Application->CreateForm(Form1);
            Application->CreateForm(FAboutBox);
        }
        Application->Run();
    } catch (Exception& exception) {
        // Reached from the creation of a window as well as from the message loop; the exit code
        // stays 0 after it.
        Application->ShowException(exception);
    }
    return 0;
}
