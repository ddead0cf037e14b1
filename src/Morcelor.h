// Start-up of the program; returns the exit code: 0 in every case once a window is up,
// 2 for a command line it refuses, and 1 when "--version" or "--help" cannot write.
#pragma once

#include <platform/Types.h>

#include <memory>
#include <string>
#include <vector>

// What the command line asks for.
struct StartOptions {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    bool join = false;     // --recoller: the join window
    AnsiString file;       // the file named, if any
    AnsiString folder;     // --vers: where the join writes
    AnsiString refusal;    // why the line is refused, in French
};

// The arguments after the program's name. "--" ends the options: what follows is a
// file, even when it starts with '-'.
StartOptions ParseStartOptions(const std::vector<AnsiString>& args);
// The same for this process's command line.
StartOptions CommandLineOptions();
// Whether `text`, the content of the file `fileName`, is a checksum list as a split
// writes it: its lines name NAME.001, NAME.002... in turn, then maybe NAME itself; a
// name ending in ".sha256" must be NAME.sha256. Another program's list is not.
bool IsSetListText(const AnsiString& fileName, const std::string& text);
// Whether the file is a set's count file (".mcl", the program's own type) or its list,
// by its content: the join window opens for it.
bool IsSetEndFile(const AnsiString& path);
// "morcelor --help"'s answer.
AnsiString UsageText();

// Looks at each of a few places (folders, files) on a thread of its own, since one on a
// store that does not answer holds its thread for good: the end of the program then says
// which place that is.
class PlaceProbe {
public:
    explicit PlaceProbe(const std::vector<AnsiString>& places);
    // The places that have not answered yet, in the order given.
    std::vector<AnsiString> Unanswered() const;

private:
    struct Looks;
    std::shared_ptr<Looks> looks_;
};

// The end of the question put when a window's end does not come: what quitting does.
AnsiString QuitAnywayText(const AnsiString& what);

int MorcelorMain(int argc, char** argv);
