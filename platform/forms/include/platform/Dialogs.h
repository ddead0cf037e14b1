// The file dialog.
#pragma once

#include <platform/Classes.h>

#include <set>

enum TOpenOption { ofReadOnly, ofOverwritePrompt, ofHideReadOnly, ofNoChangeDir, ofShowHelp,
                   ofNoValidate, ofAllowMultiSelect, ofExtensionDifferent, ofPathMustExist,
                   ofFileMustExist, ofCreatePrompt };
using TOpenOptions = std::set<TOpenOption>;

struct ResValue;

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* owner);
    // Runs the dialog modally. True when the user confirmed a name, which is then in
    // FileName (full path). The next run starts on FileName; a dialog with neither
    // FileName nor InitialDir opens in the folder where a file was last chosen with it,
    // in this run or an earlier one (kept in the user's settings).
    bool Execute();
    AnsiString FileName;
    AnsiString Filter;
    AnsiString InitialDir;
    AnsiString Title;
    AnsiString DefaultExt;
    TOpenOptions Options{ofHideReadOnly};
    bool SetProperty(const std::string& name, const ResValue& value) override;
};

// Asks for a folder, modal to `owner` (a form or a control of one); the dialog starts in
// `directory` when it names one. True when the user chose one, which is then in
// `directory` (full path).
bool SelectDirectory(const AnsiString& caption, TComponent* owner, AnsiString& directory);
