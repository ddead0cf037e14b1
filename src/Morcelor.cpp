// Start-up: the application object, its windows, the message loop. "--recoller" opens
// the join window instead of the split's.
#include "Morcelor.h"

#include "FenAbout.h"
#include "MorcelFN.h"
#include "RecolleT.h"
#include "Recoller.h"

#include <platform/Forms.h>
#include <platform/SysUtils.h>

int MorcelorMain(int argc, char** argv) {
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
