/*
 * Writes, checks and removes the two files that close a set, keeping to one order so that a count
 * file stands for a complete end. WriteSetEnd clears the old count and list, writes the list under
 * a temporary name, renames it, writes the count, then reads both back. Any failure goes through
 * one lambda that records the cause and calls RemoveSetEnd, so the two functions must agree on the
 * same three names.
 */
#include "SetEnd.h"

#include "PieceSet.h"

#include <platform/FileCopy.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <string>
#include <vector>

AnsiString ChecksumListTempName(const AnsiString& folder, const AnsiString& baseName) {
    return folder + baseName + ".shatmp";
}

std::uint64_t SetEndRoom(const AnsiString& baseName, std::uint64_t unit, int pieces) {
    // No unit means no rounding is possible, and the division below would be by zero.
    if (unit == 0) return 0;
    const std::uint64_t list = ChecksumListFits(baseName) ? ChecksumListSize(baseName, pieces) : 0;
    // The list is rounded up to whole units: with a unit of 1024 and a list of 1500 bytes, 2523 /
    // 1024 gives 2 units, so 1024 + 2048 = 3072. Without a list only the count's unit remains.
    return unit + (list + unit - 1) / unit * unit;
}

namespace {

// A file that was not there counts as gone, so removal can be repeated.
bool Gone(const AnsiString& name) { return DeleteFile(name) || GetLastError() == ERROR_FILE_NOT_FOUND; }

// Creates `name` with `bytes`, flushed; false with the last error set.
bool WriteWhole(const AnsiString& name, const void* bytes, std::size_t size) {
    const int handle = FileCreate(name);
    if (handle < 0) return false;
    const bool ok =
        FileWrite(handle, bytes, static_cast<unsigned>(size)) == static_cast<int>(size) && FileFlush(handle);
    // Kept before FileClose, which could replace the last error. A short write that set no error
    // is reported as ERROR_WRITE_FAULT.
    const DWORD error = ok ? 0 : GetLastError();
    FileClose(handle);
    if (!ok) SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
    return ok;
}

}  // namespace

bool RemoveSetEnd(const AnsiString& root, const AnsiString& baseName) {
    bool gone = true;
    // The count first: a list left alone passes for no whole set, a count alone would.
    for (const AnsiString& name : {CountFileName(root, baseName), ChecksumListName(root, baseName),
                                   ChecksumListTempName(root, baseName)})
        if (!Gone(name)) gone = false;
    // The flush stands first in the condition so that it runs even when a file could not be
    // removed.
    return FlushDirectoryOf(CountFileName(root, baseName)) && gone;
}

SetEndWrite WriteSetEnd(const AnsiString& root, const AnsiString& baseName, int count, const AnsiString& list,
                        const SetEndSteps& steps) {
    const auto checkpoint = [&steps] {
        if (steps.CheckPoint) steps.CheckPoint();
    };
    const AnsiString countName = CountFileName(root, baseName);
    const AnsiString listName = ChecksumListName(root, baseName);
    const AnsiString tempName = ChecksumListTempName(root, baseName);
    const bool withList = ChecksumListFits(baseName);
    const std::string countBytes = CountFileBytes(count);
    SetEndWrite result;
    // The error arrives by value, read before RemoveSetEnd makes calls that could change the last
    // error.
    const auto failed = [&](const AnsiString& name, bool readBack, DWORD error) {
        result.ReadBack = readBack;
        result.Error = error;
        result.Failed = name;
        result.Left = !RemoveSetEnd(root, baseName);
        return result;
    };
    if (steps.Started) steps.Started();
    // An older count file beside the new list would end the set with the older count.
    checkpoint();
    if (!Gone(countName)) return failed(countName, false, GetLastError());
    if (withList) {
        checkpoint();
        if (!Gone(listName)) return failed(listName, false, GetLastError());
        checkpoint();
        // A failure on the temporary file is reported under the list's own name, the one the user
        // knows.
        if (!WriteWhole(tempName, list.data(), list.size())) return failed(listName, false, GetLastError());
        checkpoint();
        // The bytes were flushed by WriteWhole before this rename, and the directory is flushed
        // before the count is written.
        if (!RenameFile(tempName, listName) || !FlushDirectoryOf(listName))
            return failed(listName, false, GetLastError());
    }
    // The count last: once it is there, its list is there whole.
    checkpoint();
    if (!WriteWhole(countName, countBytes.data(), countBytes.size()) || !FlushDirectoryOf(countName))
        return failed(countName, false, GetLastError());

    checkpoint();
    if (steps.BeforeReadBack && !steps.BeforeReadBack()) return failed(listName, true, GetLastError());
    // Borrows the bytes; list and countBytes both outlive the loop.
    struct Expected {
        AnsiString name;
        const void* bytes;
        std::size_t size;
    };
    std::vector<Expected> files;
    if (withList) files.push_back({listName, list.data(), list.size()});
    files.push_back({countName, countBytes.data(), countBytes.size()});
    for (const Expected& file : files) {
        checkpoint();
        const int handle = FileOpenFromMedium(file.name);
        DWORD error = handle < 0 ? GetLastError() : 0;
        const bool same = handle >= 0 && FileReadsBack(handle, file.bytes, file.size, error);
        if (handle >= 0) FileClose(handle);
        // With a file that opens but holds other bytes, the error can be 0, which SetEndWrite
        // documents.
        if (!same) return failed(file.name, true, error);
    }
    result.Written = true;
    return result;
}
