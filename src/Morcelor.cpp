// Start-up: the application object, its two windows, the message loop.
#include "Morcelor.h"

#include "FenAbout.h"
#include "MorcelFN.h"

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
        Application->CreateForm(Form1);
        Application->CreateForm(FAboutBox);
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(exception);
    }
    return 0;
}
