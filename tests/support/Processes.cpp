/*
 * Finds programs, builds argument vectors for spawning them and reaps the children.
 */
#include "Processes.h"

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

std::string Executable(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

CommandLine::CommandLine(const std::vector<std::string>& args) : storage_(args) {
    storage_[0] = Executable(args[0]);
    // The pointers are taken once storage_ has its final strings: replacing or moving one
    // afterwards would leave its pointer in argv_ dangling.
    for (auto& s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
}

int WaitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}
