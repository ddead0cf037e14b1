#include <platform/Dialogs.h>

#include <platform/Controls.h>
#include <platform/FormResource.h>
#include <forms/TestHooks.h>

#include <runtime/HookSlot.h>
#include <runtime/QtText.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

using platform_detail::Q;
using platform_detail::S;

namespace {
platform_detail::HookSlot<FileDialogHook> gFileDialogHook;
}

void SetFileDialogHook(FileDialogHook hook) { gFileDialogHook.Set(std::move(hook)); }

TOpenDialog::TOpenDialog(TComponent* owner) : TComponent(owner) {}

bool TOpenDialog::Execute() {
    std::optional<std::string> chosen;
    if (const auto hook = gFileDialogHook.Get()) chosen = hook(FileName);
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
        }
        chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
                     ? S(dialog.selectedFiles().first())
                     : std::string();
    }
    if (chosen->empty()) return false;
    FileName = *chosen;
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
