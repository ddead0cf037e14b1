// The file dialog.
#pragma once

#include <platform/Classes.h>

#include <memory>
#include <set>

enum TOpenOption { ofReadOnly, ofOverwritePrompt, ofHideReadOnly, ofNoChangeDir, ofShowHelp,
                   ofNoValidate, ofAllowMultiSelect, ofExtensionDifferent, ofPathMustExist,
                   ofFileMustExist, ofCreatePrompt };
using TOpenOptions = std::set<TOpenOption>;

struct ResValue;
namespace platform_detail { class RememberedFolder; }

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* owner);
    ~TOpenDialog() override;
    // Runs the dialog modally. True when the user confirmed a name, which is then in
    // FileName (full path). The next run starts on FileName; a dialog with neither
    // FileName nor InitialDir opens in the folder where a file was last chosen with it,
    // in this run or an earlier one (kept in the user's settings), as far as it is known
    // when the dialog opens: the settings are read and written off the GUI thread.
    bool Execute();
    AnsiString FileName;
    AnsiString Filter;
    AnsiString InitialDir;
    AnsiString Title;
    AnsiString DefaultExt;
    TOpenOptions Options{ofHideReadOnly};
    bool SetProperty(const std::string& name, const ResValue& value) override;
    void Loaded() override;

private:
    std::unique_ptr<platform_detail::RememberedFolder> remembered_;
};

// Asks for a folder, modal to `owner` (a form or a control of one); the dialog starts in
// `directory` when it names one. True when the user chose one, which is then in
// `directory` (full path).
bool SelectDirectory(const AnsiString& caption, TComponent* owner, AnsiString& directory);
