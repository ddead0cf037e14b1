// TEST SUPPORT ONLY, in a library that only the tests and the benchmark link: a test
// answers every message box, file dialog, format dialog and shell call before a real
// window shows (the hooks of forms/Hooks.h), and can ask whether the thread it runs on
// belongs to a released worker.
#pragma once

#include <forms/Hooks.h>
#include <forms/RememberedFolder.h>

#include <runtime/GuiThread.h>

void SetMessageBoxHook(MessageBoxHook hook);
void SetFormatHook(FormatHook hook);
void SetFileDialogHook(FileDialogHook hook);
void SetShellHook(ShellHook hook);

// True on a thread that the layer started for a TThread which has since been released.
inline bool CurrentThreadAbandoned() { return platform_detail::CurrentThreadAbandoned(); }

// True when every remembered folder has been read or written: a test waits for it before
// it looks at the settings, or starts a later run.
inline bool RememberedFoldersSettled() { return platform_detail::RememberedFoldersSettled(); }
