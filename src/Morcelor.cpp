// Start-up: the application object, its windows, the message loop. "--recoller" opens
// the join window instead of the split's.
#include "Morcelor.h"

#include "FenAbout.h"
#include "MorcelFN.h"
#include "PieceSet.h"
#include "Recoller.h"

#include <platform/Forms.h>
#include <platform/SysUtils.h>
#include <platform/WinBase.h>

namespace {

// "morcelor --version" answers on the standard output and ends, before any window or
// display is needed: packaging scripts and users in a terminal ask it. -1 when the
// command line asks for something else; otherwise the exit code.
int AnswerVersion() {
    if (ParamCount() != 1 || ParamStr(1) != "--version") return -1;
    const AnsiString line = AnsiString("Le Morcelor ") + MORCELOR_VERSION + "\n";
    const int written =
        FileWrite(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<unsigned>(line.size()));
    return written == static_cast<int>(line.size()) ? 0 : 1;
}

}  // namespace

int MorcelorMain(int argc, char** argv) {
    SetCommandLine(argc, argv);
    if (const int code = AnswerVersion(); code >= 0) return code;
    InitPlatform(argc, argv);
    try {
        Application->Initialize();
        Application->Title = "Le Morcelor";
        Application->DesktopName = "org.example.morcelor.Morcelor";
        bool join = false;
        for (int i = 1; i <= ParamCount(); ++i)
            if (ParamStr(i) == "--recoller") join = true;
        // A count file or a list opened from the file manager is a set to join.
        if (ParamCount() == 1 && !SetNameOf(ParamStr(1)).BaseName.empty()) {
            const AnsiString name = ParamStr(1);
            const auto endsWith = [&name](const char* tail) {
                const AnsiString t = tail;
                return name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
            };
            join = endsWith(".mcl") || endsWith(".sha256");
        }
        if (join) {
            Application->CreateForm(FenRecoller);
        } else {
            Application->CreateForm(Form1);
            Application->CreateForm(FAboutBox);
        }
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(exception);
    }
    return 0;
}
