#include <platform/Dialogs.h>

#include <platform/Controls.h>
#include <platform/FormResource.h>
#include <forms/Hooks.h>

#include <runtime/HookSlot.h>
#include <runtime/QtText.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

#include <memory>

#include <dirent.h>
#include <sys/stat.h>

using platform_detail::Q;
using platform_detail::S;

namespace {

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
                out += "/" + std::string(e->d_name);
                found = true;
                break;
            }
            ::closedir(dir);
        }
        if (!found) return text;   // a new name, typed in the dialog
    }
    return out;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The application's settings, in the user's configuration directory (XDG_CONFIG_HOME),
// in a file named after its desktop entry.
std::unique_ptr<QSettings> UserSettings() {
    QString name = QGuiApplication::desktopFileName();
    if (name.isEmpty()) name = QCoreApplication::applicationName();
    if (name.isEmpty()) return nullptr;
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (dir.isEmpty()) return nullptr;
    return std::make_unique<QSettings>(dir + u'/' + name + QStringLiteral(".conf"), QSettings::IniFormat);
}

// Each dialog remembers its own folder, named by its form and itself.
QString FolderKey(const TOpenDialog& dialog) {
    const std::string owner = dialog.Owner() ? dialog.Owner()->Name : std::string();
    return QStringLiteral("DernierDossier/") + Q(owner + "." + dialog.Name);
}

// The folder where a file was last chosen with this dialog, in this run or an earlier
// one; "" when none is known or it is gone.
std::string RememberedFolder(const TOpenDialog& dialog) {
    const auto settings = UserSettings();
    if (!settings) return {};
    const std::string dir = settings->value(FolderKey(dialog)).toByteArray().toStdString();
    return !dir.empty() && IsDirectory(dir) ? dir : std::string();
}

void RememberFolder(const TOpenDialog& dialog, const std::string& chosen) {
    const auto settings = UserSettings();
    const auto slash = chosen.rfind('/');
    if (!settings || slash == std::string::npos) return;
    const std::string dir = slash == 0 ? "/" : chosen.substr(0, slash);
    settings->setValue(FolderKey(dialog), QByteArray::fromStdString(dir));
}

}  // namespace

platform_detail::HookSlot<FileDialogHook>& platform_detail::FileDialogHookSlot() {
    static HookSlot<FileDialogHook> slot;
    return slot;
}

TOpenDialog::TOpenDialog(TComponent* owner) : TComponent(owner) {}

bool TOpenDialog::Execute() {
    std::optional<std::string> chosen;
    // With no name of its own yet, the dialog opens where a file was last chosen.
    const std::string folder = FileName.empty() && InitialDir.empty() ? RememberedFolder(*this) : std::string();
    if (const auto hook = platform_detail::FileDialogHookSlot().Get())
        chosen = hook(FileName.empty() && !folder.empty() ? (folder == "/" ? folder : folder + "/") : FileName);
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
        if (!FileName.empty()) {
            QFileInfo last(Q(FileName));
            dialog.setDirectory(last.absolutePath());
            dialog.selectFile(last.fileName());
        } else if (!InitialDir.empty()) {
            dialog.setDirectory(Q(InitialDir));
        } else if (!folder.empty()) {
            dialog.setDirectory(Q(folder));
        }
        chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
                     ? BytesOf(dialog.selectedFiles().first())
                     : std::string();
    }
    if (chosen->empty()) return false;
    FileName = *chosen;
    RememberFolder(*this, FileName);
    return true;
}

bool SelectDirectory(const AnsiString& caption, TComponent* owner, AnsiString& directory) {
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
        if (!directory.empty()) dialog.setDirectory(Q(directory));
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
