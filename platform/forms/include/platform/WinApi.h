// The Win32 calls the program relies on, as one include: errors and disk space,
// message boxes, and the shell.
#pragma once

#include <platform/ShellApi.h>
#include <platform/WinBase.h>
#include <platform/WinUser.h>
