/*
 * Each setter hands its hook to a separate platform_detail slot and keeps no state here.
 */
#include <forms/TestHooks.h>

#include <utility>

// Taken by value, so moving it leaves the caller's own hook intact.
void SetMessageBoxHook(MessageBoxHook hook) { platform_detail::MessageBoxHookSlot().Set(std::move(hook)); }

void SetFormatHook(FormatHook hook) { platform_detail::FormatHookSlot().Set(std::move(hook)); }

void SetFileDialogHook(FileDialogHook hook) { platform_detail::FileDialogHookSlot().Set(std::move(hook)); }

void SetShellHook(ShellHook hook) { platform_detail::ShellHookSlot().Set(std::move(hook)); }
