// TEST SUPPORT ONLY: the layer's seams for tests. The program never includes this.
// Every message box, file dialog, format dialog and shell call passes through a hook
// before a real window is shown; and a test can ask whether the thread it runs on
// belongs to a released worker.
#pragma once

#include <platform/Types.h>
#include <runtime/GuiThread.h>

#include <functional>
#include <optional>
#include <string>

struct MessageBoxRequest {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;
    bool fromWorker = false;   // called from a thread other than the GUI thread
};
// Runs on the GUI thread; returns the answer, or nullopt to show the real box.
using MessageBoxHook = std::function<std::optional<int>(const MessageBoxRequest&)>;
void SetMessageBoxHook(MessageBoxHook hook);

struct FormatRequest {
    HWND owner = nullptr;
    UINT drive = 0;
    UINT fmtID = 0;
    UINT options = 0;
};
using FormatHook = std::function<std::optional<DWORD>(const FormatRequest&)>;
void SetFormatHook(FormatHook hook);

// startName: the name the dialog would start on. Returns the chosen name, "" for a
// cancel, or nullopt to show the real dialog.
using FileDialogHook = std::function<std::optional<std::string>(const std::string& startName)>;
void SetFileDialogHook(FileDialogHook hook);

// Every ShellExecuteA call, on the GUI thread: returns the call's result (above 32 for
// success), or nullopt to go on with the real call.
using ShellHook = std::function<std::optional<int>(HWND owner, const std::string& operation,
                                                   const std::string& file, const std::string& params,
                                                   const std::string& dir, int showCmd)>;
void SetShellHook(ShellHook hook);

// True on a thread that the layer started for a TThread which has since been released.
inline bool CurrentThreadAbandoned() { return platform_detail::CurrentThreadAbandoned(); }
