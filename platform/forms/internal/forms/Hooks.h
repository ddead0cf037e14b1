// The seams where a test answers in place of a real window: every message box, file
// dialog, format dialog and shell call asks its hook first. Set only through
// forms/TestHooks.h, in a library that only the tests link; unset, they cost a look.
#pragma once

#include <platform/Types.h>

#include <runtime/HookSlot.h>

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

struct FormatRequest {
    HWND owner = nullptr;
    UINT drive = 0;
    UINT fmtID = 0;
    UINT options = 0;
};
using FormatHook = std::function<std::optional<DWORD>(const FormatRequest&)>;

// startName: the name the dialog would start on. Returns the chosen name, "" for a
// cancel, or nullopt to show the real dialog.
using FileDialogHook = std::function<std::optional<std::string>(const std::string& startName)>;

// Every ShellExecuteA call, on the GUI thread: returns the call's result (above 32 for
// success), or nullopt to go on with the real call.
using ShellHook = std::function<std::optional<int>(HWND owner, const std::string& operation,
                                                   const std::string& file, const std::string& params,
                                                   const std::string& dir, int showCmd)>;

namespace platform_detail {

HookSlot<MessageBoxHook>& MessageBoxHookSlot();     // WinUser.cpp
HookSlot<FormatHook>& FormatHookSlot();             // ShellApi.cpp
HookSlot<ShellHook>& ShellHookSlot();               // ShellApi.cpp
HookSlot<FileDialogHook>& FileDialogHookSlot();     // Dialogs.cpp

}  // namespace platform_detail
