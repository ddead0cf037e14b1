// Running programs from the tests.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// The program's path in the first of /usr/sbin, /sbin, /usr/bin and /bin that has it, or
// `name` as it is.
std::string Executable(const std::string& name);

// A command line for posix_spawn: args[0] looked up with Executable(), and an argv that
// ends with a null pointer. It points into itself, so it stays where it was made.
class CommandLine {
public:
    explicit CommandLine(const std::vector<std::string>& args);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    const char* Program() const { return argv_[0]; }
    char* const* Argv() const { return argv_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
};

// Waits for the child `pid` to end, through interruptions; its status as waitpid gives it.
int WaitForExit(pid_t pid);
