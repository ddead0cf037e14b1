// The file dialog. The folder it remembers is in RememberedFolder.cpp.
#include <platform/Dialogs.h>

#include <platform/Controls.h>
#include <platform/FormResource.h>
#include <forms/Hooks.h>
#include <forms/RememberedFolder.h>

#include <runtime/HookSlot.h>
#include <runtime/QtText.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include <memory>

#include <dirent.h>
#include <sys/stat.h>

using platform_detail::Q;
using platform_detail::S;

namespace {

// How long a dialog's folder may take to answer before the dialog opens elsewhere; the
// window goes on meanwhile.
constexpr int kFolderAnswerMs = 500;

// One file dialog at a time: a second click while the first one's folder is asked for
// (the window serves events meanwhile) opens nothing more.
bool gOpening = false;
struct Opening {
    Opening() : already(gOpening) { gOpening = true; }
    ~Opening() {
        if (!already) gOpening = false;
    }
    const bool already;
};

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The file system's own bytes for a path the dialog gives as text: a name that is not
// valid UTF-8 (a Latin-1 byte from an old archive) comes back from the toolkit with
// replacement characters, and is found again among its directory's entries.
std::string BytesOf(const QString& path) {
    const std::string text = S(path);
    if (Exists(text) || !path.startsWith(u'/')) return text;
    std::string out;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        const std::string next = out + "/" + S(part);
        if (Exists(next)) {
            out = next;
            continue;
        }
        bool found = false;
        if (DIR* dir = ::opendir(out.empty() ? "/" : out.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                if (Q(e->d_name) != part) continue;
                // Appended, not "/" + name: GCC 12 -O2 sees an overlapping copy there.
                out.append("/").append(e->d_name);
                found = true;
                break;
            }
            ::closedir(dir);
        }
        if (!found) return text;   // a new name, typed in the dialog
    }
    return out;
}

// Each dialog remembers its own folder, named by its form and itself.
std::string FolderKey(const TOpenDialog& dialog) {
    const std::string owner = dialog.Owner() ? dialog.Owner()->Name : std::string();
    return owner + "." + dialog.Name;
}

}  // namespace

platform_detail::HookSlot<FileDialogHook>& platform_detail::FileDialogHookSlot() {
    static HookSlot<FileDialogHook> slot;
    return slot;
}

TOpenDialog::TOpenDialog(TComponent* owner)
    : TComponent(owner), remembered_(std::make_unique<platform_detail::RememberedFolder>()) {}

TOpenDialog::~TOpenDialog() = default;

// Named now: the folder it last chose is read meanwhile, off the GUI thread.
void TOpenDialog::Loaded() { remembered_->Load(FolderKey(*this)); }

bool TOpenDialog::Execute() {
    const Opening opening;
    if (opening.already) return false;
    std::optional<std::string> chosen;
    // With no name of its own yet, the dialog opens where a file was last chosen, as far
    // as that is known by now: a dialog made in code starts reading it here.
    remembered_->Load(FolderKey(*this));
    std::string fileName = FileName;
    std::string initialDir = InitialDir;
    std::string folder = fileName.empty() && initialDir.empty() ? remembered_->LastKnown() : std::string();
    // The folder it opens in must answer first, the toolkit reading it on the GUI thread:
    // one that does not leaves the dialog where the toolkit chooses.
    const std::string start = !fileName.empty() ? BytesOf(QFileInfo(Q(fileName)).absolutePath())
                              : !initialDir.empty() ? initialDir
                                                    : folder;
    if (!start.empty() && !platform_detail::FolderAnswers(start, kFolderAnswerMs)) {
        fileName.clear();
        initialDir.clear();
        folder.clear();
    }
    if (const auto hook = platform_detail::FileDialogHookSlot().Get())
        chosen = hook(fileName.empty() && !folder.empty() ? (folder == "/" ? folder : folder + "/") : fileName);
    if (!chosen) {
        // Modal to the form that owns it, so that a worker's boxes stay usable.
        auto* form = dynamic_cast<TControl*>(Owner());
        QFileDialog dialog(form ? form->Widget()->window() : QApplication::activeWindow(), Q(Title));
        dialog.setWindowModality(form ? Qt::WindowModal : Qt::ApplicationModal);
        dialog.setOption(QFileDialog::DontUseNativeDialog, QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));
        // Without ofFileMustExist the name typed need not exist.
        dialog.setFileMode(Options.count(ofFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        if (!Filter.empty()) dialog.setNameFilter(Q(Filter));
        if (!DefaultExt.empty()) dialog.setDefaultSuffix(Q(DefaultExt));
        if (!fileName.empty()) {
            QFileInfo last(Q(fileName));
            dialog.setDirectory(last.absolutePath());
            dialog.selectFile(last.fileName());
        } else if (!initialDir.empty()) {
            dialog.setDirectory(Q(initialDir));
        } else if (!folder.empty()) {
            dialog.setDirectory(Q(folder));
        }
        chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
                     ? BytesOf(dialog.selectedFiles().first())
                     : std::string();
    }
    if (chosen->empty()) return false;
    FileName = *chosen;
    remembered_->Remember(FolderKey(*this), FileName);
    return true;
}

bool SelectDirectory(const AnsiString& caption, TComponent* owner, AnsiString& directory) {
    const Opening opening;
    if (opening.already) return false;
    std::optional<std::string> chosen;
    if (const auto hook = platform_detail::FileDialogHookSlot().Get())
        chosen = hook(directory.empty() || directory.back() == '/' ? directory : directory + "/");
    if (!chosen) {
        auto* form = dynamic_cast<TControl*>(owner);
        QFileDialog dialog(form ? form->Widget()->window() : QApplication::activeWindow(), Q(caption));
        dialog.setWindowModality(form ? Qt::WindowModal : Qt::ApplicationModal);
        dialog.setOption(QFileDialog::DontUseNativeDialog, QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        if (!directory.empty() && platform_detail::FolderAnswers(directory, kFolderAnswerMs))
            dialog.setDirectory(Q(directory));
        chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
                     ? BytesOf(dialog.selectedFiles().first())
                     : std::string();
    }
    if (chosen->empty()) return false;
    directory = *chosen;
    return true;
}

bool TOpenDialog::SetProperty(const std::string& name, const ResValue& v) {
    if (v.kind == ResValue::String) {
        if (name == "Filter") { Filter = v.text; return true; }
        if (name == "InitialDir") { InitialDir = v.text; return true; }
        if (name == "Title") { Title = v.text; return true; }
        if (name == "DefaultExt") { DefaultExt = v.text; return true; }
        if (name == "FileName") { FileName = v.text; return true; }
    }
    if (name == "Options" && v.kind == ResValue::Set) {
        static const std::map<std::string, TOpenOption> options{
            {"ofReadOnly", ofReadOnly}, {"ofOverwritePrompt", ofOverwritePrompt}, {"ofHideReadOnly", ofHideReadOnly},
            {"ofNoChangeDir", ofNoChangeDir}, {"ofShowHelp", ofShowHelp}, {"ofNoValidate", ofNoValidate},
            {"ofAllowMultiSelect", ofAllowMultiSelect}, {"ofExtensionDifferent", ofExtensionDifferent},
            {"ofPathMustExist", ofPathMustExist}, {"ofFileMustExist", ofFileMustExist}, {"ofCreatePrompt", ofCreatePrompt}};
        TOpenOptions set;
        for (const auto& item : v.items) {
            auto it = options.find(item);
            if (it == options.end()) return false;
            set.insert(it->second);
        }
        Options = set;
        return true;
    }
    return false;
}
