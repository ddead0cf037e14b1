// Start-up: the application object, its two windows, the message loop.
#include "Morcelor.h"

#include "FenAbout.h"
#include "MorcelFN.h"

#include <platform/Forms.h>

int MorcelorMain(int argc, char** argv) {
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
