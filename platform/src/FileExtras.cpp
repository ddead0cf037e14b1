// File functions beyond the basic handle calls.
#include "platform/Drives.h"
#include "platform/SysUtils.h"
#include "platform/WinApi.h"

#include "PathForIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Flushes a byte range, resizes an open file and tests for a directory; the two handle calls
// restart after EINTR and record a translated errno on failure, while the directory test just
// answers false.
bool FileFlushRange(int handle, std::int64_t offset, std::int64_t count) {
    int rc;
    do {
        // Together the flags wait for writes already under way, start the remaining dirty pages
        // and wait for those; a count of 0 means through to the end of the file.
        rc = sync_file_range(handle, offset, count,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    } while (rc < 0 && errno == EINTR);
    // File systems without write-back (tmpfs, pipes) have nothing to flush.
    if (rc < 0 && errno != EINVAL && errno != ESPIPE) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool FileTruncate(int handle, std::int64_t size) {
    int rc;
    do {
        // Growing the file makes the added bytes read as zero; the file position stays where it
        // was.
        rc = ftruncate(handle, size);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) SetLastError(ErrorFromErrno(errno));
    return rc == 0;
}

bool DirectoryExists(const AnsiString& path) {
    std::optional<std::string> resolved = platform_detail::PathForIo(path);
    struct stat st {};
    // The order matters: an empty result must stop the chain before it is dereferenced. stat
    // follows symbolic links, so a link to a directory counts.
    return resolved && stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
