// The folder where a file was last chosen with a file dialog, kept in the user's
// settings from one run to the next (forms-internal).
//
// The GUI thread never waits on a disk: the settings are read, the folder is checked
// and a new choice is written on a worker; meanwhile the dialog opens at the folder last
// known, or where the toolkit chooses when none is known yet.
#pragma once

#include <memory>
#include <string>

namespace platform_detail {

class RememberedFolder {
public:
    RememberedFolder();
    // Starts reading the folder kept under `key` (a dialog's form and name), once; a
    // folder remembered meanwhile wins. GUI thread.
    void Load(const std::string& key);
    // The folder last known for this dialog: "" until one is read (and found to be a
    // directory) or chosen. GUI thread, never waits.
    std::string LastKnown() const;
    // `chosenFile`'s folder becomes the one known at once, and is written under `key`
    // on a worker. GUI thread.
    void Remember(const std::string& key, const std::string& chosenFile);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Whether `dir` answers within `limitMs` (there or not, it is told in time): asked on a
// worker while the GUI thread serves events. The toolkit's file dialog reads its folder on the GUI
// thread, and a folder on a store that no longer answers would freeze the window.
bool FolderAnswers(const std::string& dir, int limitMs);

// True when no read or write of a remembered folder is under way; from any thread.
bool RememberedFoldersSettled();
// Waits, serving events, until the remembered folders are written, at most `limitMs`:
// the program's end must not lose the last choice, nor hang on a dead home directory.
void WaitForRememberedFolders(int limitMs);

}  // namespace platform_detail
