// Win32 shell calls: opening a document or address, and the format dialog.
#pragma once

#include <platform/Types.h>

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
// Opens a document or address with the desktop's handler. Returns a value above 32
// on success, as the Win32 call does.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, int showCmd);

constexpr UINT SHFMT_ID_DEFAULT = 0xFFFF;
constexpr UINT SHFMT_OPT_FULL = 0x0001;
constexpr DWORD SHFMT_ERROR = 0xFFFFFFFF;
constexpr DWORD SHFMT_CANCEL = 0xFFFFFFFE;
constexpr DWORD SHFMT_NOFORMAT = 0xFFFFFFFD;
// Opens the format dialog for drive number `drive` (0 = a:) owned by `owner`, and returns
// when it is closed. Callable from a worker thread, like MessageBoxA.
DWORD SHFormatDrive(HWND owner, UINT drive, UINT fmtID, UINT options);
// Returns once no format that SHFormatDrive started still runs: the program's own format
// done, the desktop's format tool closed. A released worker stops waiting for them; what
// next touches the drive waits here. Not on the GUI thread.
void SHFormatDriveWait();
