// System calls the program relies on: message boxes, last error, disk space,
// formatting and the shell's "open".
#pragma once

#include "Types.h"

#include <cstdint>

// Message box flags.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_MODEMASK = 0x00003000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows a message box and returns the button pressed. Callable from any thread:
// from a thread other than the GUI thread the box is shown on the GUI thread and the
// caller blocks until it is answered; such a box never disables the program's windows,
// since the calling thread owns none (MB_TASKMODAL then changes nothing).
// A worker released while its box is up gets IDCANCEL and unwinds at once.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Last error of a failed call of this layer, in the Win32 codes below.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
DWORD GetLastError();
void SetLastError(DWORD code);
// Maps an errno value to the codes above.
DWORD ErrorFromErrno(int err);

// Free space of the volume under a drive root ("a:\"), in 32-bit fields: cluster
// size = sectors per cluster * bytes per sector. Free cluster count is clipped at
// 0xFFFFFFFF. FALSE when the drive is not ready.
BOOL GetDiskFreeSpaceA(LPCSTR rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* numberOfFreeClusters, DWORD* totalNumberOfClusters);
// The same in 64 bits: bytes available to the caller, total bytes, free bytes.
BOOL GetDiskFreeSpaceExA(LPCSTR rootPath, std::uint64_t* freeBytesAvailable,
                         std::uint64_t* totalBytes, std::uint64_t* totalFreeBytes);

// Shell.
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
