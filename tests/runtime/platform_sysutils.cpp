// Run-time functions: fnsplit, the command line, file handles on real files and disks,
// errno mapping and free space.
#include "CallGate.h"
#include "DriveLockHolder.h"
#include "LoopDrive.h"
#include "Processes.h"
#include "ScratchDisk.h"

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>
#include <platform/FileCopy.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace storage;

namespace fs = std::filesystem;

namespace {

// Reads the file in one go through the stream's buffer. A file that cannot be opened gives an
// empty string, so a comparison with expected text fails instead of throwing. It takes no lock, so
// tests can look into a file that FileOpen holds exclusively.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the next line of a test finds the bytes in the file. An existing file is truncated and rewritten
// in place: a handle already open on it sees the new content, which StampSeesEveryChange depends
// on.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Throws for a path that does not exist, and the test framework reports that as a failure; a
// vanished mount point therefore does not pass for an empty one.
bool IsEmptyDirectory(const std::string& dir) { return fs::is_empty(dir); }

}  // namespace

// ---------------------------------------------------------------- fnsplit

struct SplitCase {
    // The input, and also the trace text that tells which row failed.
    const char* path;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
    // Expected return value: one bit for each part found, plus WILDCARDS. It is 0 for the empty
    // path.
    int flags;
};

// Each row is split once, and the return value and the four buffers are compared. The last dot
// alone starts the extension, so "archive.tar.gz" gives "archive.tar" and ".gz", while the dot in
// the folder "mes.docs" gives none. A lone final dot is still an extension, "." with its flag.
// WILDCARDS looks at name and extension: "/h?me/x" does not set it. A drive must be a letter, so
// "1:x" is wholly a name.
TEST(Fnsplit, Table) {
    const SplitCase cases[] = {
        {"C:/Docs/LISEZMOI", "C:", "/Docs/", "LISEZMOI", "", DRIVE | DIRECTORY | FILENAME},
        {"C:/Docs/archive.tar.gz", "C:", "/Docs/", "archive.tar", ".gz", DRIVE | DIRECTORY | FILENAME | EXTENSION},
        {"C:/mes.docs/LISEZMOI", "C:", "/mes.docs/", "LISEZMOI", "", DRIVE | DIRECTORY | FILENAME},
        {"C:/Docs/", "C:", "/Docs/", "", "", DRIVE | DIRECTORY},
        {"C:rapport.doc", "C:", "", "rapport", ".doc", DRIVE | FILENAME | EXTENSION},
        {"/home/u/x.txt", "", "/home/u/", "x", ".txt", DIRECTORY | FILENAME | EXTENSION},
        {"a:\\rapport.doc", "a:", "\\", "rapport", ".doc", DRIVE | DIRECTORY | FILENAME | EXTENSION},
        {"rapport.doc", "", "", "rapport", ".doc", FILENAME | EXTENSION},
        {"rapport.", "", "", "rapport", ".", FILENAME | EXTENSION},
        {".bashrc", "", "", "", ".bashrc", EXTENSION},
        // Only '/' separates directories; a '\' belongs to the name, but for the one
        // right after a drive letter, which marks its root.
        {"/home/u/back\\slash.bin", "", "/home/u/", "back\\slash", ".bin", DIRECTORY | FILENAME | EXTENSION},
        {"docs\\x.txt", "", "", "docs\\x", ".txt", FILENAME | EXTENSION},
        {"C:\\Docs\\LISEZMOI", "C:", "\\", "Docs\\LISEZMOI", "", DRIVE | DIRECTORY | FILENAME},
        {"C:\\Docs/mixte\\x.y", "C:", "\\Docs/", "mixte\\x", ".y", DRIVE | DIRECTORY | FILENAME | EXTENSION},
        {"C:\\*.doc", "C:", "\\", "*", ".doc", DRIVE | DIRECTORY | FILENAME | EXTENSION | WILDCARDS},
        {"rap?ort.d*", "", "", "rap?ort", ".d*", FILENAME | EXTENSION | WILDCARDS},
        {"/h?me/x", "", "/h?me/", "x", "", DIRECTORY | FILENAME},
        // "." and ".." name directories: they stay with the directory part.
        {".", "", ".", "", "", DIRECTORY},
        {"..", "", "..", "", "", DIRECTORY},
        {"C:/Docs/..", "C:", "/Docs/..", "", "", DRIVE | DIRECTORY},
        {"/home/u/.", "", "/home/u/.", "", "", DIRECTORY},
        {"C:", "C:", "", "", "", DRIVE},
        {"1:x", "", "", "1:x", "", FILENAME},
        {"", "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Fresh buffers for each row. A part that is missing must come back as an empty string,
        // since the comparisons below read all four whatever the flags say.
        char drive[MAXDRIVE], dir[MAXDIR], name[MAXFILE], ext[MAXEXT];
        EXPECT_EQ(fnsplit(c.path, drive, dir, name, ext), c.flags);
        EXPECT_STREQ(drive, c.drive);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(ext, c.ext);
    }
}

// The rule callers can build on: name and extension joined are the last component of the path,
// with nothing lost or added, except for "." and "..", which belong to the directory part.
TEST(Fnsplit, NameAndExtensionGiveTheLastComponentBack) {
    for (const char* path : {"C:/Docs/archive.tar.gz", "C:rapport.doc", "/a/b.c/d", "x:\\.profile", "C:/Docs/..",
                             "/a/back\\slash.bin"}) {
        SCOPED_TRACE(path);
        char name[MAXFILE], ext[MAXEXT];
        fnsplit(path, nullptr, nullptr, name, ext);
        std::string p = path;
        // Works out the last component without fnsplit. With a '/' in the path, that is the one
        // separator: "/a/back\\slash.bin" leaves "back\\slash.bin" whole. Without one, the drive's
        // '\\' or ':' ends the front part: "C:rapport.doc" leaves "rapport.doc" and "x:\\.profile"
        // leaves ".profile".
        std::string last = p.substr(p.find_last_of(p.find('/') != std::string::npos ? "/" : "\\:") + 1);
        // The dot names count as directories, so fnsplit gives an empty name and extension for
        // "C:/Docs/..".
        if (last == "." || last == "..") last.clear();
        EXPECT_EQ(std::string(name) + ext, last);
    }
}

// A caller may ask for some parts only, or for the flags alone: outputs passed as null are
// skipped, and the return value does not depend on them.
TEST(Fnsplit, NullOutputsAndNullPath) {
    EXPECT_EQ(fnsplit("C:\\x.y", nullptr, nullptr, nullptr, nullptr), DRIVE | DIRECTORY | FILENAME | EXTENSION);
    // Filled beforehand so that the check below can tell an emptied buffer from one that was left
    // as it was.
    char name[MAXFILE] = "garbage";
    EXPECT_EQ(fnsplit(nullptr, nullptr, nullptr, name, nullptr), 0);
    EXPECT_STREQ(name, "");
}

// Parts that are too long are shortened without an error, and the flags still report them. Each
// one keeps its first bytes, up to the buffer size less one for the terminator. A caller that
// needs the full text therefore cannot rely on these buffers for components of 300 bytes.
TEST(Fnsplit, PartsAreCutToTheirBuffers) {
    const std::string longName(300, 'n');
    const std::string longExt = "." + std::string(300, 'e');
    const std::string longDir = "/" + std::string(300, 'd') + "/";
    const std::string path = "C:" + longDir + longName + longExt;
    char drive[MAXDRIVE], dir[MAXDIR], name[MAXFILE], ext[MAXEXT];
    EXPECT_EQ(fnsplit(path.c_str(), drive, dir, name, ext), DRIVE | DIRECTORY | FILENAME | EXTENSION);
    EXPECT_EQ(std::string(drive), "C:");
    EXPECT_EQ(std::string(dir), longDir.substr(0, MAXDIR - 1));
    EXPECT_EQ(std::string(name), longName.substr(0, MAXFILE - 1));
    EXPECT_EQ(std::string(ext), longExt.substr(0, MAXEXT - 1));
}

// The cut falls between characters, not merely between bytes. The name is 150 characters of two
// bytes, 300 bytes in all, and 254 bytes are kept: 127 whole characters. A result of odd length
// would end in half a character and no longer be valid UTF-8.
TEST(Fnsplit, CutKeepsUtf8CharactersWhole) {
    std::string name;
    while (name.size() < 300) name += "é";   // two bytes each
    char out[MAXFILE];
    fnsplit(name.c_str(), nullptr, nullptr, out, nullptr);
    EXPECT_EQ(std::strlen(out), 254u);
    EXPECT_EQ(std::string(out), name.substr(0, 254));
}

// ---------------------------------------------------------------- numbers, command line

TEST(IntToStr, Values) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-42), "-42");
    // This is 2 to the power 32, one more than an unsigned 32-bit number holds; a narrower
    // parameter would turn it into "0".
    EXPECT_EQ(IntToStr(4294967296LL), "4294967296");
}

TEST(CommandLine, ArgumentsAsTheShellSplitThem) {
    std::vector<std::string> args = {"./morcelor", "/home/u/Mes documents/rapport été.doc", "--x"};
    std::vector<char*> argv;
    // The pointers lead into the strings' own buffers, so args must neither grow nor go away while
    // argv is in use.
    for (auto& a : args) argv.push_back(a.data());
    // The closing null that main's argv has as well. It is not part of the count of 3 given below.
    argv.push_back(nullptr);
    SetCommandLine(3, argv.data());
    // The program's own name is not counted: three entries make two parameters, numbered 1 and 2.
    // An index outside the range, on either side, gives an empty string.
    EXPECT_EQ(ParamCount(), 2);
    EXPECT_EQ(ParamStr(1), "/home/u/Mes documents/rapport été.doc");
    EXPECT_EQ(ParamStr(2), "--x");
    EXPECT_EQ(ParamStr(3), "");
    EXPECT_EQ(ParamStr(-1), "");
    // The program's full path, whatever argv[0] says.
    EXPECT_EQ(ParamStr(0), fs::read_symlink("/proc/self/exe").string());

    // The same array with a smaller count: the count decides, not the closing null, so the
    // arguments still present in argv must no longer be seen. The call also replaces the earlier
    // command line entirely.
    SetCommandLine(1, argv.data());
    EXPECT_EQ(ParamCount(), 0);
    EXPECT_EQ(ParamStr(1), "");
}

// ---------------------------------------------------------------- errno mapping

TEST(ErrorFromErrno, Table) {
    // Several errno values share one code, so the code alone does not tell them apart. EWOULDBLOCK
    // is what a non-blocking flock gives when someone else holds the lock, hence the sharing
    // violation. ECONNRESET has no counterpart of its own and falls to ERROR_GEN_FAILURE.
    const std::pair<int, DWORD> cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},         {EPERM, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},         {EROFS, ERROR_WRITE_PROTECT},
        {ENOSPC, ERROR_DISK_FULL},             {EDQUOT, ERROR_DISK_FULL},
        {EWOULDBLOCK, ERROR_SHARING_VIOLATION}, {ENXIO, ERROR_NOT_READY},
        {ENODEV, ERROR_NOT_READY},             {ENOMEDIUM, ERROR_NOT_READY},
        {EIO, ERROR_GEN_FAILURE},              {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},     {EFBIG, ERROR_FILE_TOO_LARGE},
        {ENAMETOOLONG, ERROR_INVALID_NAME},    {EINVAL, ERROR_INVALID_PARAMETER},
        {ECONNRESET, ERROR_GEN_FAILURE},
    };
    for (const auto& [err, code] : cases) EXPECT_EQ(ErrorFromErrno(err), code) << std::strerror(err);
}

// The new thread must start with ERROR_SUCCESS although the main thread has just set an error, and
// what it sets must not come back here. The join comes before the last check, so that the other
// thread's call has surely been made by then.
TEST(LastError, IsPerThread) {
    SetLastError(ERROR_DISK_FULL);
    std::thread([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(ERROR_NOT_READY);
    }).join();
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

// ---------------------------------------------------------------- files

class Files : public ::testing::Test {
protected:
    ScratchDisk scratch;   // its directory serves as a plain folder here
    std::string Path(const std::string& name) const { return scratch.Dir() + "/" + name; }
};

// The third argument of FileSeek is the origin: 0 the start, 1 the current position, 2 the end.
// After 7 bytes written the position is 7; from offset 3 four bytes are left, "jour"; two before
// the end is 5. Reading at the end gives 0, not an error.
TEST_F(Files, CreateWriteSeekRead) {
    const int h = FileCreate(Path("a.bin"));
    ASSERT_GE(h, 0);
    EXPECT_EQ(FileWrite(h, "bonjour", 7), 7);
    EXPECT_EQ(FileSeek(h, 0, 1), 7);
    EXPECT_EQ(FileSeek(h, 3, 0), 3);
    // Zeroed, and longer than what is read, so that the text is terminated for the comparison.
    char buf[16] = {};
    EXPECT_EQ(FileRead(h, buf, sizeof buf), 4);   // short: end of file
    EXPECT_STREQ(buf, "jour");
    EXPECT_EQ(FileRead(h, buf, sizeof buf), 0);
    EXPECT_EQ(FileSeek(h, -2, 2), 5);
    EXPECT_TRUE(FileFlush(h));
    FileClose(h);
    EXPECT_EQ(Slurp(Path("a.bin")), "bonjour");
    EXPECT_EQ(fs::status(Path("a.bin")).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    // Asks for the folder that holds the name to be flushed, which is separate from FileFlush on
    // the file's bytes: a new file needs its directory entry on the medium too.
    EXPECT_TRUE(FlushDirectoryOf(Path("a.bin")));
}

TEST_F(Files, CreateTruncates) {
    WriteText(Path("a.txt"), "ancien contenu");
    const int h = FileCreate(Path("a.txt"));
    ASSERT_GE(h, 0);
    // Asked while the handle is still open: the old content goes when the file is created, not
    // when it is closed.
    EXPECT_EQ(FileSeek(h, 0, 2), 0);
    FileClose(h);
    EXPECT_EQ(fs::file_size(Path("a.txt")), 0u);
}

TEST_F(Files, CreateRespectsTheUmask) {
    // The umask belongs to the whole process, so it is put back right after the create, before an
    // assertion can leave the test.
    const mode_t old = ::umask(077);
    const int h = FileCreate(Path("privé"));
    ::umask(old);
    ASSERT_GE(h, 0);
    FileClose(h);
    struct stat st {};
    ASSERT_EQ(::stat(Path("privé").c_str(), &st), 0);
    // The mask 077 removes the group's and the others' bits. What remains is read and write for
    // the owner, which also shows that no execute bit is asked for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, SeekBeyond4GiB) {
    const int h = FileCreate(Path("creux.bin"));
    ASSERT_GE(h, 0);
    // 5 GiB is 5368709120, beyond 32 bits: an offset cut to 32 bits would land at 1 GiB. One byte
    // written there makes the size 5 GiB + 1, and a step of -1 from the end comes back to that
    // byte.
    const std::int64_t far = 5LL << 30;
    EXPECT_EQ(FileSeek(h, far, 0), far);
    ASSERT_EQ(FileWrite(h, "x", 1), 1);   // sparse: no 5 GiB really written
    EXPECT_EQ(FileSeek(h, 0, 2), far + 1);
    EXPECT_EQ(FileSeek(h, -1, 1), far);
    char c = 0;
    EXPECT_EQ(FileRead(h, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    // Two refusals with the same code: a position before the start of the file, and an origin that
    // is none of 0, 1 and 2.
    EXPECT_EQ(FileSeek(h, -1, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FileSeek(h, 0, 3), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    FileClose(h);
}

// An open without a share mode locks the file against other openers that ask for a lock, even
// within this process and even for reading. The lock is advisory: opens that take none, by
// fmShareDenyNone or by a plain stream as in Slurp, still get through.
TEST_F(Files, ExclusiveOpenKeepsOthersOff) {
    WriteText(Path("source.doc"), "données");
    const int first = FileOpen(Path("source.doc"), fmOpenRead);   // share mode 0
    ASSERT_GE(first, 0);
    // Cleared so that the code checked next must come from the refused open.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FileOpen(Path("source.doc"), fmOpenRead), -1);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(FileOpen(Path("source.doc"), fmOpenReadWrite | fmShareExclusive), -1);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(FileOpen(Path("source.doc"), fmOpenRead | fmShareDenyWrite), -1);
    // FileCreate has to get the lock before it truncates. If it emptied the file while opening it,
    // a refused create would already have destroyed the holder's data.
    EXPECT_EQ(FileCreate(Path("source.doc")), -1);   // and the file is left whole
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Slurp(Path("source.doc")), "données");

    // Who asks no share mode takes no lock.
    const int shared = FileOpen(Path("source.doc"), fmOpenRead | fmShareDenyNone);
    EXPECT_GE(shared, 0);
    FileClose(shared);

    // A duplicate shares the lock: it holds the file after the original is closed.
    const int copy = FileDuplicate(first);
    ASSERT_GE(copy, 0);
    FileClose(first);
    EXPECT_EQ(FileOpen(Path("source.doc"), fmOpenRead), -1);
    FileClose(copy);
    const int again = FileOpen(Path("source.doc"), fmOpenRead);
    EXPECT_GE(again, 0);
    FileClose(again);
}

// Deny-write openers get along with each other, like readers of a shared lock, but together they
// keep an exclusive opener out. Compare ExclusiveOpenKeepsOthersOff, where the same deny-write
// open is refused because the first holder is exclusive.
TEST_F(Files, DenyWriteOpenersShare) {
    WriteText(Path("f"), "x");
    const int a = FileOpen(Path("f"), fmOpenRead | fmShareDenyWrite);
    const int b = FileOpen(Path("f"), fmOpenRead | fmShareDenyWrite);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_EQ(FileOpen(Path("f"), fmOpenReadWrite | fmShareExclusive), -1);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    FileClose(a);
    FileClose(b);
}

TEST_F(Files, DirectoryIsNoFile) {
    // Linux itself lets a directory be opened for reading, so the refusal for fmOpenRead needs a
    // check beyond the system's answer. The writing modes fail with EISDIR, and the caller must
    // see the same code for the three.
    for (unsigned mode : {fmOpenRead, fmOpenWrite, fmOpenReadWrite}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FileOpen(scratch.Dir(), mode | fmShareDenyNone), -1);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(FileCreate(scratch.Dir()), -1);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(FileExists(scratch.Dir()));
}

// Tells a missing file from a missing folder. The system gives ENOENT for both, which
// ErrorFromErrno maps to ERROR_FILE_NOT_FOUND, so the second case needs a look at the parent
// folder. An empty name counts as a missing path.
TEST_F(Files, MissingFilesAndFolders) {
    EXPECT_EQ(FileOpen(Path("absent.doc"), fmOpenRead), -1);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FileOpen(Path("absent/x.doc"), fmOpenRead), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(FileCreate(Path("absent/x.doc")), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(FileOpen("", fmOpenRead), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Linux file systems commonly limit a name to 255 bytes; 300 gives ENAMETOOLONG.
    EXPECT_EQ(FileOpen(Path(std::string(300, 'n')), fmOpenRead), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // 3 is none of the three access modes. The file does not exist either, yet the parameter is
    // what gets reported: the mode is checked first.
    EXPECT_EQ(FileOpen(Path("x"), 3), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FileExists(Path("absent.doc")));
    EXPECT_FALSE(DeleteFile(Path("absent.doc")));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// -1 is what a failed open returns, so each function must take it and answer with an error.
TEST_F(Files, BadHandles) {
    char c;
    EXPECT_EQ(FileRead(-1, &c, 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FileWrite(-1, &c, 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FileSeek(-1, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FileDuplicate(-1), -1);
    EXPECT_FALSE(FileFlush(-1));
    FileClose(-1);   // a no-op, as for a failed open's result
}

TEST_F(Files, ExistsAndDelete) {
    WriteText(Path("x"), "1");
    EXPECT_TRUE(FileExists(Path("x")));
    EXPECT_TRUE(DeleteFile(Path("x")));
    EXPECT_FALSE(FileExists(Path("x")));
}

// A rename never takes a name that is taken, unless asked to replace; the file under
// that name is then the new one, and nothing is left under the old.
TEST_F(Files, RenameNeverReplacesUnlessAsked) {
    WriteText(Path("nouveau"), "neuf");
    WriteText(Path("pris"), "ancien");
    // The refusal must leave both files as they were, which the two reads below confirm.
    EXPECT_FALSE(RenameFile(Path("nouveau"), Path("pris")));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Slurp(Path("pris")), "ancien");
    EXPECT_EQ(Slurp(Path("nouveau")), "neuf");
    // A directory's name is taken too.
    fs::create_directory(Path("dossier"));
    EXPECT_FALSE(RenameFile(Path("nouveau"), Path("dossier")));
    // The same two names with the replace flag: the target's content is now the new one and the
    // source name is gone.
    EXPECT_TRUE(MoveFileExA(Path("nouveau").c_str(), Path("pris").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Slurp(Path("pris")), "neuf");
    EXPECT_FALSE(fs::exists(Path("nouveau")));
    EXPECT_TRUE(RenameFile(Path("pris"), Path("libre")));
    EXPECT_EQ(Slurp(Path("libre")), "neuf");
    EXPECT_FALSE(RenameFile(Path("absent"), Path("ailleurs")));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Missing levels are made along the way, and a trailing slash changes nothing. A regular file in
// the way is a failure, whether it has the last name itself ("f") or stands where a parent should
// be ("f/g").
TEST_F(Files, ForceDirectoriesMakesEveryLevel) {
    EXPECT_TRUE(ForceDirectories(Path("a/b/c")));
    EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
    // There already: no error.
    EXPECT_TRUE(ForceDirectories(Path("a/b/c/")));
    WriteText(Path("f"), "x");
    EXPECT_FALSE(ForceDirectories(Path("f")));
    EXPECT_FALSE(ForceDirectories(Path("f/g")));
}

// fsync refuses a pipe with EINVAL. That counts as success here, since a pipe keeps nothing on a
// medium; the same errno on a regular file is a failure, as FlushErrorsOfRegularFilesAreFailures
// checks.
TEST_F(Files, FlushOfAPipeSucceeds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(FileFlush(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Files, ReadAndWriteAcrossPipesComplete) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text(200000, 'p');   // more than a pipe holds at once
    // The write needs a thread of its own: it blocks once the pipe is full and goes on only as the
    // read below drains it. A single system read returns just what the pipe holds at that moment,
    // so FileRead must go on until it has the 200000 bytes asked for.
    std::thread writer([&] { EXPECT_EQ(FileWrite(fds[1], text.data(), static_cast<unsigned>(text.size())), 200000); });
    std::string got(text.size(), '\0');
    EXPECT_EQ(FileRead(fds[0], got.data(), static_cast<unsigned>(got.size())), 200000);
    writer.join();
    EXPECT_EQ(got, text);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A name already taken by a link or by anything but a regular file is never written or
// read through: what it points to stays as it was.
TEST_F(Files, NamesTakenByLinksOrSpecialFilesAreRefused) {
    // The target of the live link. Its text is compared at the end, to show that nothing was
    // written through the link.
    const std::string outside = Path("ailleurs");
    WriteText(outside, "à garder");
    ASSERT_EQ(::symlink(outside.c_str(), Path("lien").c_str()), 0);
    // A dead link is the tricky one: an ordinary create would follow it and make the file "absent"
    // in its place. The last check of that name shows that this did not happen.
    ASSERT_EQ(::symlink(Path("absent").c_str(), Path("lien-mort").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("tube").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(Path("dossier").c_str(), 0700), 0);
    const std::string names[] = {"lien", "lien-mort", "tube", "dossier"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FileCreate(Path(name)), -1);
        // A directory keeps the code it has in DirectoryIsNoFile; links and the pipe share the
        // other one. The pipe must be refused without waiting for a partner at its other end.
        EXPECT_EQ(GetLastError(), name == "dossier" ? ERROR_ACCESS_DENIED : ERROR_CANT_ACCESS_FILE);
        EXPECT_EQ(FileOpenFromMedium(Path(name)), -1);
    }
    EXPECT_EQ(Slurp(outside), "à garder");
    EXPECT_FALSE(fs::exists(Path("absent")));

    // A regular file opens from its medium, with direct I/O where the file system has it.
    WriteText(Path("piece"), "octets");
    const int h = FileOpenFromMedium(Path("piece"));
    ASSERT_GE(h, 0);
    FileClose(h);
}

// A regular file that cannot be flushed is not on its medium, whatever the error; a pipe
// or a directory has nothing to flush.
TEST_F(Files, FlushErrorsOfRegularFilesAreFailures) {
    // EINVAL is in the list on purpose: it is the error that is forgiven for pipes and
    // directories, and it must not be forgiven for a regular file.
    for (const int error : {EINVAL, EROFS, EIO}) {
        SCOPED_TRACE(error);
        const int h = FileCreate(Path("piece"));
        ASSERT_GE(h, 0);
        EXPECT_EQ(FileWrite(h, "x", 1), 1);
        // Set after the write and just before the flush, so that the failure meets the fsync made
        // by FileFlush.
        callgate::FailNext(callgate::Call::Fsync, "/piece", error);
        EXPECT_FALSE(FileFlush(h));
        EXPECT_NE(GetLastError(), 0u);
        FileClose(h);

        // The copier's own flush of what it wrote.
        WriteText(Path("source"), std::string(100'000, 's'));
        const int from = FileOpen(Path("source"), fmOpenRead);
        const int to = FileCreate(Path("piece"));
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        callgate::FailNext(callgate::Call::Fsync, "/piece", error);
        TFileCopier copier;
        // The bytes themselves are copied without trouble; the failed flush at the end alone must
        // turn the outcome into a write failure. Otherwise a piece that never reached its disk
        // would be reported as done.
        EXPECT_EQ(copier.Copy(from, to, 100'000, [] {}).Outcome, coWriteFailed);
        FileClose(to);
        FileClose(from);
    }
    // The same EINVAL, now for the folder that holds the piece: flushing a directory may be
    // refused without counting as a failure.
    callgate::FailNext(callgate::Call::Fsync, "/disk", EINVAL);
    EXPECT_TRUE(FlushDirectoryOf(Path("piece")));
    callgate::Open();
}

// One split at a time per medium, whatever names it: another letter, a link, a bind
// mount; across windows, processes, users and network namespaces. Only who may write
// the folder can hold it, and the holder is named. The lock goes with its handle or
// with its process.
enum class Contender { SameLetter, OtherLetter, OtherFolder, LinkToFolder, BindMount, UnknownDrive };
// Who holds x: before the test itself asks for the lock. The first value is a lock taken by this
// process; the others involve a child process, of the same user or another.
enum class HeldBy {
    ThisProcess,
    OtherProcess,
    OtherNetworkNamespace,
    OtherUserWhoMayWrite,
    OtherUserWhoMayNotWrite,
    ReaderWhoMayNotWrite,   // another user flocks the folder, which it may only read
    OtherProcessPastAReader,
    EndedProcess,           // killed, without letting go
};

// One row: who holds the folder, through which drive the test then asks for it, and the state it
// must get. The name becomes part of the test's name.
struct DriveLockCase {
    const char* name;
    Contender contender;
    HeldBy holder;
    TDriveLockState expected;
};

// Lets the test framework print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const DriveLockCase& c) { return out << c.name; }

// dlBusy means that the holder counts, dlHeld that the test gets the lock for itself. The second
// answer is right in three situations: another folder, a holder without the right to write there,
// and a holder whose process has ended.
const DriveLockCase kDriveLocks[] = {
    {"SameLetter", Contender::SameLetter, HeldBy::ThisProcess, dlBusy},
    {"OtherLetterSameFolder", Contender::OtherLetter, HeldBy::ThisProcess, dlBusy},
    {"LinkToTheFolder", Contender::LinkToFolder, HeldBy::ThisProcess, dlBusy},
    {"BindMountOfTheFolder", Contender::BindMount, HeldBy::ThisProcess, dlBusy},
    {"OtherFolderOfTheSameDisk", Contender::OtherFolder, HeldBy::ThisProcess, dlHeld},
    {"HolderInAnotherProcess", Contender::SameLetter, HeldBy::OtherProcess, dlBusy},
    {"HolderInAnotherNetworkNamespace", Contender::SameLetter, HeldBy::OtherNetworkNamespace, dlBusy},
    {"HolderOfAnotherUserWhoMayWriteThere", Contender::SameLetter, HeldBy::OtherUserWhoMayWrite, dlBusy},
    {"BindMountHeldByAnotherUser", Contender::BindMount, HeldBy::OtherUserWhoMayWrite, dlBusy},
    {"AnotherUserWhoMayNotWriteThereHoldsNothing", Contender::SameLetter, HeldBy::OtherUserWhoMayNotWrite, dlHeld},
    {"AFlockByAReaderWhoMayNotWriteCountsForNothing", Contender::SameLetter, HeldBy::ReaderWhoMayNotWrite, dlHeld},
    {"HolderThatWentPastAReadersFlock", Contender::SameLetter, HeldBy::OtherProcessPastAReader, dlBusy},
    {"LeftByAnEndedProcess", Contender::SameLetter, HeldBy::EndedProcess, dlHeld},
    {"UnknownDrive", Contender::UnknownDrive, HeldBy::ThisProcess, dlFailed},
};

// Serves as both user and group number of the unprivileged user; the system must know it as
// "nobody", the name that the test expects for the holder.
constexpr int kNobody = 65534;

// A child process of user `uid` that holds a flock on `path` (a folder too), opened for
// reading, until the destructor.
class ForeignFlock {
public:
    // Two pipes join parent and child. Through the first the child sends one byte that says
    // whether it has the flock; the second carries no data, and its closing tells the child to
    // end. The constructor returns once the byte has arrived, so Held() is settled from then on.
    ForeignFlock(const std::string& path, int uid) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(done_) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(done_[1]);
            char ok = 0;
            // The group goes first: once the user has been changed, the process no longer has the
            // right to change its group.
            if (::setgid(static_cast<gid_t>(uid)) == 0 && ::setuid(static_cast<uid_t>(uid)) == 0) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                // A flock needs no write access, so a user who may merely read the folder can take
                // one. Non-blocking, so that a lock already taken gives an answer instead of a
                // hang.
                ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            }
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            // Waits here with the lock held. The read returns 0 when the parent closes its end in
            // the destructor; the child has closed its own copy of that end above, without which
            // it would wait for itself.
            while (::read(done_[0], &ok, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done_[0]);
        char ok = 0;
        // The parent has closed its copy of the writing end, so a child that dies without
        // answering gives an end of file, and held_ stays false, instead of blocking this read.
        held_ = child_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
        ::close(ready[0]);
    }
    ~ForeignFlock() {
        ::close(done_[1]);
        // Waiting for the child makes sure that its flock is gone when the destructor returns; the
        // test asks for the folder again right after that.
        if (child_ > 0) WaitForExit(child_);
    }
    bool Held() const { return held_; }

private:
    pid_t child_ = -1;
    int done_[2] = {-1, -1};
    bool held_ = false;
};

// Combines the scratch folder of Files with one row of kDriveLocks for each run.
class DriveLocks : public Files, public ::testing::WithParamInterface<DriveLockCase> {
protected:
    void TearDown() override {
        // Done before the fixture's members are destroyed, so that the scratch folder is not
        // cleaned up with a mount inside. MNT_DETACH takes the mount out of the tree even if
        // something still uses it.
        if (bound_) ::umount2(Path("lie").c_str(), MNT_DETACH);
        Files::TearDown();
    }
    bool bound_ = false;
};

// In order: set up the folders and drives, let the holder take x:, ask for the same or another
// drive, compare the answer, then let everything go and see that the lock can be had again and
// leaves no file.
TEST_P(DriveLocks, GiveTheRightAnswer) {
    const DriveLockCase& c = GetParam();
    // "un" is the folder that gets locked, "deux" another one on the same disk, "lie" the place
    // for the bind mount, and "lien" a link to "un".
    fs::create_directory(Path("un"));
    fs::create_directory(Path("deux"));
    fs::create_directory(Path("lie"));
    fs::create_directory_symlink(Path("un"), Path("lien"));
    if (c.contender == Contender::BindMount) {
        // Needs privileges that the test may not have; the row is then skipped. bound_ tells
        // TearDown whether there is something to take down.
        bound_ = ::mount(Path("un").c_str(), Path("lie").c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!bound_) GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    }
    // x: and y: name the same folder, l: reaches it through the link and m: through the bind
    // mount. z: alone leads elsewhere, and q: is left without a mapping for the unknown drive.
    DriveMapSetting map("x=" + Path("un") + ";y=" + Path("un") + ";z=" + Path("deux") + ";l=" + Path("lien") +
                        ";m=" + Path("lie"));
    const std::string lockFile = Path("un") + "/.morcelor.lock";
    // Another user's process must reach the folders; one may write the split's.
    for (const std::string& dir : {scratch.Base(), scratch.Dir(), Path("un")}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    if (c.holder == HeldBy::OtherUserWhoMayWrite) {
        // Makes the other user the owner, who may write under mode 0755. Without this, the same
        // user can read and enter the folder but not create anything in it.
        ASSERT_EQ(::chown(Path("un").c_str(), kNobody, kNobody), 0);
    }

    TDriveLock own;
    std::optional<DriveLockHolder> other;
    std::optional<ForeignFlock> reader;
    // The process expected in a busy answer: this one, unless a child takes the lock below.
    pid_t holderPid = ::getpid();
    switch (c.holder) {
    case HeldBy::ThisProcess:
        own = LockDrive("x:\\");
        ASSERT_EQ(own.State, dlHeld);
        ASSERT_GE(own.Handle, 0);
        break;
    case HeldBy::ReaderWhoMayNotWrite:
        // The bare flock of a user who may just read: it occupies the folder, but must not keep a
        // split from it.
        reader.emplace(Path("un"), kNobody);
        ASSERT_TRUE(reader->Held());
        break;
    default: {
        if (c.holder == HeldBy::OtherProcessPastAReader) {
            // The reader comes first, so that the real holder has to go past its flock; the test
            // then has to find that holder, not the reader.
            reader.emplace(Path("un"), kNobody);
            ASSERT_TRUE(reader->Held());
        }
        DriveLockHolder::Options options;
        options.uid = c.holder == HeldBy::OtherUserWhoMayWrite || c.holder == HeldBy::OtherUserWhoMayNotWrite
                          ? kNobody
                          : -1;
        options.leave = c.holder == HeldBy::EndedProcess;
        options.ownNetwork = c.holder == HeldBy::OtherNetworkNamespace;
        other.emplace("x:\\", options);
        // Expected also for the user who may not write: that process is told that it holds the
        // drive, and the point of the case is that this does not keep the test off it.
        ASSERT_EQ(other->State(), dlHeld);
        holderPid = other->Pid();
        break;
    }
    }
    const char* root = "x:\\";
    switch (c.contender) {
    case Contender::SameLetter: root = "x:\\"; break;
    case Contender::OtherLetter: root = "y:\\"; break;
    case Contender::OtherFolder: root = "z:\\"; break;
    case Contender::LinkToFolder: root = "l:\\"; break;
    case Contender::BindMount: root = "m:\\"; break;
    case Contender::UnknownDrive: root = "q:\\"; break;
    }
    const TDriveLock second = LockDrive(root);
    EXPECT_EQ(second.State, c.expected) << root;
    if (c.expected == dlHeld) {
        EXPECT_GE(second.Handle, 0);
    } else {
        EXPECT_EQ(second.Handle, -1);
    }
    if (c.expected == dlBusy) {
        // The answer must name the process that really has the lock, this one included when it
        // holds the folder itself.
        EXPECT_EQ(second.HolderPid, holderPid);
        if (c.holder == HeldBy::OtherUserWhoMayWrite) {
            EXPECT_EQ(second.HolderUser, "nobody");
        }
        if (c.holder == HeldBy::OtherProcess) {
            EXPECT_EQ(second.HolderUser, "root");
            EXPECT_FALSE(second.HolderProgram.empty());
        }
    }
    // Past a flock that does not count, the writers meet at a file that they alone can make.
    if (c.holder == HeldBy::ReaderWhoMayNotWrite) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockFile)));
    }
    // An unmapped letter is a failure with a reason of its own; it must not look like a drive in
    // use.
    if (c.expected == dlFailed) {
        EXPECT_EQ(second.Error, DWORD{ERROR_PATH_NOT_FOUND});
    }
    // Also called when the lock was refused and the handle is -1, so UnlockDrive has to accept
    // that value.
    UnlockDrive(second.Handle);

    // Free again once the holder lets go, by hand or by ending, and nothing is left.
    UnlockDrive(own.Handle);
    // The holder goes before the reader. A process started while the reader exists may have
    // inherited its pipe, and the reader's child ends only when the last copy of the writing end
    // is closed.
    if (other) other->Release();
    reader.reset();
    // A drive that does not exist cannot become free, so there is nothing to ask for again.
    if (c.contender != Contender::UnknownDrive) {
        const TDriveLock again = LockDrive(root);
        EXPECT_EQ(again.State, dlHeld);
        UnlockDrive(again.Handle);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile))) << "left behind";
    }
}

// The case names serve as test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Files, DriveLocks, ::testing::ValuesIn(kDriveLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// A removable medium is one lock whichever drive reaches it: its reader, or a folder
// drive on its mount point. A reader's medium is locked when it is used.
struct MediumLockCase {
    const char* name;
    // Root of the drive taken first; contenderRoot is the one asked for afterwards. "a:" is the
    // reader's device and "f:" the folder where its medium is mounted.
    const char* holderRoot;
    const char* contenderRoot;
    bool holderHere;   // the holder is another window of this process
};

std::ostream& operator<<(std::ostream& out, const MediumLockCase& c) { return out << c.name; }

// Both directions are covered, since the two drives reach the medium by different routes: one by
// its device, the other by its mount point.
const MediumLockCase kMediumLocks[] = {
    {"FolderWhileItsReaderWrites", "a:\\", "f:\\", false},
    {"ReaderWhileTheFolderOnItsMediumWrites", "f:\\", "a:\\", false},
    {"FolderWhileItsReaderWritesInThisProcess", "a:\\", "f:\\", true},
};

class MediumLocks : public ::testing::TestWithParam<MediumLockCase> {
protected:
    // Each step needs the one before: a loop device, a disk in it, the disk mounted, and last the
    // map, which needs the device's name and the mount point. After a skip or a failed assertion
    // here the test body does not run.
    void SetUp() override {
        if (!LoopDrive::Available()) GTEST_SKIP() << "loop devices and mkfs.ext2 are needed";
        drive.emplace();
        ASSERT_TRUE(drive->Ok());
        disk = drive->AddExt2("DISQUE");
        ASSERT_TRUE(drive->Insert(disk));
        folder = drive->MountAt("disque");
        ASSERT_FALSE(folder.empty());
        map.emplace("a=" + drive->Device() + ";f=" + folder);
    }
    // The map goes first, as it names the device and folder that drive is about to take away.
    // After a skipped SetUp both are empty, and reset does nothing.
    void TearDown() override {
        map.reset();
        drive.reset();
    }
    std::optional<LoopDrive> drive;
    std::optional<DriveMapSetting> map;
    int disk = -1;
    std::string folder;
};

// The holder takes one drive and uses it, then the test asks for the other drive, which must be
// busy and name that holder. Once the holder has let go, the same request must succeed.
TEST_P(MediumLocks, AreOneLockWhicheverDriveReachesTheMedium) {
    const MediumLockCase& c = GetParam();
    TDriveLock own;
    std::optional<DriveLockHolder> other;
    pid_t holderPid = ::getpid();
    if (c.holderHere) {
        own = LockDrive(c.holderRoot);
        ASSERT_EQ(own.State, dlHeld);
        std::uint64_t free = 0;
        // Asking for the free space counts as a use of the drive. It is needed because locking a:
        // alone does not yet lock the medium in it; options.use does the same for a holder in
        // another process.
        ASSERT_TRUE(GetDiskFreeSpaceExA(c.holderRoot, &free, nullptr, nullptr));
    } else {
        DriveLockHolder::Options options;
        options.use = true;
        other.emplace(c.holderRoot, options);
        ASSERT_EQ(other->State(), dlHeld);
        ASSERT_TRUE(other->Used());
        holderPid = other->Pid();
    }
    const TDriveLock second = LockDrive(c.contenderRoot);
    EXPECT_EQ(second.State, dlBusy);
    EXPECT_EQ(second.HolderPid, holderPid);
    UnlockDrive(second.Handle);
    UnlockDrive(own.Handle);
    // Ends the other holder, if there was one; in the case within this process the lock went with
    // own just above.
    other.reset();
    const TDriveLock free = LockDrive(c.contenderRoot);
    EXPECT_EQ(free.State, dlHeld);
    UnlockDrive(free.Handle);
}

INSTANTIATE_TEST_SUITE_P(Files, MediumLocks, ::testing::ValuesIn(kMediumLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader's drive held while its medium was free: a split elsewhere that then writes to
// the medium keeps this one off it (use refused, the disk asked again), until it lets
// go. The medium lock goes before the medium is let go, so that it can be unmounted.
TEST_F(MediumLocks, UseOfAMediumWrittenElsewhereIsRefused) {
    // This test borrows the fixture but belongs to no row of kMediumLocks, so GetParam must not be
    // called here.
    const TDriveLock own = LockDrive("a:\\");
    ASSERT_EQ(own.State, dlHeld);
    // The medium in the drive is not yet the split's: another may still take it.
    {
        DriveLockHolder::Options options;
        options.use = true;
        DriveLockHolder other("f:\\", options);
        ASSERT_TRUE(other.Used());
        // The first use of a: since it was locked. It has to take the medium's lock now and finds
        // it with the holder of f:, although a: itself is ours.
        EXPECT_LT(FileCreate("a:\\rapport.doc.001"), 0);
        EXPECT_EQ(GetLastError(), DWORD{ERROR_DRIVE_LOCKED});
        // Its holder is told, as to a split that starts.
        const TDriveLock holder = LastDriveLockHolder();
        EXPECT_EQ(holder.State, dlBusy);
        EXPECT_EQ(holder.HolderPid, other.Pid());
        // The process name as the system keeps it: 15 characters.
        EXPECT_EQ(holder.HolderProgram, "platform_sysuti");
        EXPECT_EQ(holder.HolderUser, "root");
        // The refusal came before anything was created: the folder is the mounted medium itself,
        // so a file made through a: would show here.
        EXPECT_FALSE(fs::exists(folder + "/rapport.doc.001"));
    }
    // The other holder ended with its block, and the same create now goes through. The drive lock
    // taken at the start was kept all along and did not have to be asked for again.
    const int piece = FileCreate("a:\\rapport.doc.001");
    ASSERT_GE(piece, 0);
    FileClose(piece);
    // Lets go of the medium, its lock included, while the drive lock stays. The unmount on the
    // next line would fail if a file were still open there.
    FlushDrive("a:\\");
    EXPECT_TRUE(drive->UnmountAll()) << "the lock file keeps the medium mounted";
    UnlockDrive(own.Handle);
    ASSERT_TRUE(drive->Eject());
    // Read from the disk after it was taken out: the piece is there, and no lock file was left
    // beside it.
    EXPECT_EQ(drive->FilesOn(disk), std::vector<std::string>{"rapport.doc.001"});
}

// A lock that cannot be taken is told as such, not as a busy drive nor as held.
TEST_F(Files, DriveLockWithoutDescriptorsFails) {
    fs::create_directory(Path("un"));
    DriveMapSetting map("x=" + Path("un"));
    // Taken and let go once before the limit: a sanitizer checks each type the first time
    // through a pipe of its own, which the child below could not have.
    const TDriveLock warm = LockDrive("x:\\");
    ASSERT_EQ(warm.State, dlHeld);
    UnlockDrive(warm.Handle);
    // The limit is set in a child, so that the remaining tests keep their descriptors. Its exit
    // code tells what happened: 0 for the right answer, 1 for a wrong one, 3 if the limit could
    // not be set up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The next descriptor would be past the limit: no socket to be had.
        const int next = ::dup(0);
        if (next < 0) ::_exit(3);
        ::close(next);
        // dup gave the lowest free number, so the numbers below it are all in use. With the limit
        // at that same number, opening one more descriptor must fail.
        const rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        const TDriveLock lock = LockDrive("x:\\");
        ::_exit(lock.State == dlFailed && lock.Error != 0 && lock.Handle < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What a file is, by name and by handle: only a regular file can be cut.
TEST_F(Files, KindsOfFiles) {
    WriteText(Path("ordinaire"), "x");
    ASSERT_EQ(::mkfifo(Path("tube").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Path("prise");
    // A Unix socket's path has to fit into the fixed array of the address, terminator included;
    // the address is zeroed above, so the copied text ends in a null.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::symlink(Path("tube").c_str(), Path("lien").c_str());
    const struct {
        std::string path;
        TFileKind kind;
    } cases[] = {
        {Path("ordinaire"), fkRegular}, {scratch.Dir(), fkDirectory}, {Path("tube"), fkFifo},
        {socketPath, fkSocket},         {"/dev/null", fkDevice},      {Path("lien"), fkFifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // By name, links are followed: "lien" leads to the pipe and is reported as one.
        EXPECT_EQ(FileGetKindOf(c.path), c.kind);
        if (c.kind == fkSocket) continue;   // opens no more than it cuts
        // Without O_NONBLOCK, opening the pipe for reading would wait for a writer that does not
        // exist.
        const int h = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(h, 0);
        EXPECT_EQ(FileGetKind(h), c.kind);
        ::close(h);
    }
    ::close(sock);
    EXPECT_EQ(FileGetKindOf(Path("absent")), fkUnknown);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FileGetKind(-1), fkUnknown);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The stamp tells a file that changed: its bytes, or only its attributes.
TEST_F(Files, StampSeesEveryChange) {
    WriteText(Path("s"), "avant");
    // Opened with no share mode asked, and kept open: the later stamps are taken from this same
    // handle while the file changes beneath it.
    const int h = FileOpen(Path("s"), fmOpenRead | fmShareDenyNone);
    ASSERT_GE(h, 0);
    TFileStamp first, again;
    ASSERT_TRUE(FileGetStamp(h, first));
    // "avant" is 5 bytes long. "après", written later, takes 6 in UTF-8, so that change shows in
    // the size as well as in the times.
    EXPECT_EQ(first.Size, 5);
    ASSERT_TRUE(FileGetStamp(h, again));
    EXPECT_TRUE(again == first);
    // Times move by the file system's tick: one passes between two changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteText(Path("s"), "après");
    ASSERT_TRUE(FileGetStamp(h, again));
    EXPECT_FALSE(again == first);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TFileStamp rewritten;
    ::chmod(Path("s").c_str(), 0600);   // no byte changed: only ctime moves
    ASSERT_TRUE(FileGetStamp(h, rewritten));
    // The size is equal this time, so a stamp made of size alone would miss the change.
    EXPECT_EQ(rewritten.Size, again.Size);
    EXPECT_FALSE(rewritten == again);
    FileClose(h);
    EXPECT_FALSE(FileGetStamp(-1, again));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- drive paths

TEST_F(Files, DriveLetterPaths) {
    // From here on a: means the scratch folder. Files made through the letter must appear under
    // the plain path and the other way round; the letter's case does not matter, and '/' after the
    // colon works as '\\' does.
    DriveMapSetting map("a=" + scratch.Dir());
    const int h = FileCreate("a:\\rapport.doc.001");
    ASSERT_GE(h, 0);
    EXPECT_EQ(FileWrite(h, "123", 3), 3);
    FileClose(h);
    EXPECT_EQ(Slurp(Path("rapport.doc.001")), "123");
    EXPECT_TRUE(FileExists("A:\\rapport.doc.001"));
    EXPECT_TRUE(FlushDirectoryOf("a:\\rapport.doc.001"));
    const int r = FileOpen("a:/rapport.doc.001", fmOpenRead);
    EXPECT_GE(r, 0);
    FileClose(r);
    EXPECT_TRUE(DeleteFile("a:\\rapport.doc.001"));

    // A letter without a folder is a missing path, both for creating and for opening, not a drive
    // that is not ready.
    EXPECT_EQ(FileCreate("q:\\x"), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(FileOpen("q:\\x", fmOpenRead), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The mount point is still a directory after the unmount, and an ordinary create would succeed in
// it, on the wrong disk. Each way to the floppy must therefore be refused as not ready until a
// disk is mounted again.
TEST(Disks, NothingIsWrittenToAnEmptyDrive) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDisk disk;
    ASSERT_TRUE(disk.Mount());
    // d: holds the floppy's directory: a path through d: must not reach the bare directory either.
    const std::string parent = disk.Dir().substr(0, disk.Dir().rfind('/'));
    const std::string leaf = disk.Dir().substr(parent.size() + 1);
    // Two drives lead to the disk: a: directly, and d: through the parent folder with the floppy's
    // directory as the first component.
    DriveMapSetting map("a=" + disk.Dir() + ";d=" + parent);
    int h = FileCreate("a:\\rapport.doc.001");
    ASSERT_GE(h, 0);
    // An open file would keep the disk busy and make the unmount below fail.
    FileClose(h);

    ASSERT_TRUE(disk.Unmount());   // the disk is taken out
    // Three names for one place: by the drive, by the plain path, and through the other drive. The
    // plain path shows that the check does not depend on a drive letter.
    for (const std::string& path : {std::string("a:\\rapport.doc.002"), disk.Dir() + "/rapport.doc.002",
                                    "d:\\" + leaf + "/rapport.doc.002"}) {
        SCOPED_TRACE(path);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FileCreate(path), -1);
        EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
        EXPECT_EQ(FileOpen(path, fmOpenRead), -1);
        EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
        EXPECT_FALSE(FileExists(path));
        EXPECT_FALSE(DeleteFile(path));
        EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    }
    // Looks at the bare directory beneath the mount point: none of the refused calls left a file
    // there.
    EXPECT_TRUE(IsEmptyDirectory(disk.Dir()));
    DWORD spc, bps, fc, tc;
    EXPECT_FALSE(GetDiskFreeSpaceA("a:\\", &spc, &bps, &fc, &tc));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    std::uint64_t avail;
    EXPECT_FALSE(GetDiskFreeSpaceExA("a:\\", &avail, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

    ASSERT_TRUE(disk.Mount());   // the next disk
    h = FileCreate("a:\\rapport.doc.002");
    EXPECT_GE(h, 0);
    FileClose(h);
    EXPECT_TRUE(disk.Unmount()) << "a file on the disk was left open";
}

// Of 128 KiB sent to a 64 KiB disk, a part is written. The call returns that count and sets
// ERROR_DISK_FULL at the same time, so a caller has to compare the count. With no room left, the
// next write has nothing to count and returns -1.
TEST(Disks, FullDiskGivesAShortWrite) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDisk disk("size=64k");
    ASSERT_TRUE(disk.Mount());
    DriveMapSetting map("a=" + disk.Dir());
    const int h = FileCreate("a:\\gros.bin");
    ASSERT_GE(h, 0);
    const std::vector<char> data(128 * 1024, 'z');
    SetLastError(ERROR_SUCCESS);
    const int written = FileWrite(h, data.data(), static_cast<unsigned>(data.size()));
    EXPECT_GT(written, 0);
    EXPECT_LE(written, 64 * 1024);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // The end of the file agrees with the count returned: what was reported as written is in the
    // file, and no more.
    EXPECT_EQ(FileSeek(h, 0, 2), written);
    EXPECT_EQ(FileWrite(h, data.data(), 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    FileClose(h);
    EXPECT_EQ(static_cast<int>(fs::file_size(disk.Dir() + "/gros.bin")), written);
}

// ---------------------------------------------------------------- free space

TEST(Disks, FreeSpaceOfAKnownVolume) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDisk disk("size=8g");   // tmpfs takes memory only for what is written
    ASSERT_TRUE(disk.Mount());
    DriveMapSetting map("a=" + disk.Dir());
    // Written before the reference figures are taken, so that the disk is partly in use and the
    // available space is less than the total.
    WriteText(disk.Dir() + "/occupe", std::string(100000, 'o'));
    // The system's own figures for the same mount serve as the reference. f_bavail is what an
    // ordinary user may still take and f_bfree is all that is free; both count in units of
    // f_frsize.
    struct statvfs st {};
    ASSERT_EQ(::statvfs(disk.Dir().c_str(), &st), 0);

    std::uint64_t avail = 0, total = 0, free = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA("a:\\", &avail, &total, &free));
    EXPECT_EQ(total, 8ULL << 30);
    EXPECT_EQ(avail, std::uint64_t(st.f_bavail) * st.f_frsize);
    EXPECT_EQ(free, std::uint64_t(st.f_bfree) * st.f_frsize);
    EXPECT_LT(avail, total);

    DWORD spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("a:\\", &spc, &bps, &freeClusters, &totalClusters));
    // A cluster is reported as a single sector, and the sector takes the file system's block size.
    // Clusters times sectors times bytes must give the same result as the 64-bit call.
    EXPECT_EQ(spc, 1u);
    EXPECT_EQ(bps, st.f_frsize);
    EXPECT_EQ(std::uint64_t(freeClusters) * spc * bps, avail);
    EXPECT_EQ(std::uint64_t(totalClusters) * spc * bps, total);
    // The backslash may be left out, and so may each output.
    EXPECT_TRUE(GetDiskFreeSpaceA("a:", nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetDiskFreeSpaceA("q:\\", &spc, &bps, &freeClusters, &totalClusters));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// 32 TiB in blocks of 4 KiB are 2 to the power 33, twice what a DWORD can count. Cut to 32 bits
// that would be 0, a full disk; clipped to the largest value it still says that there is plenty of
// room. The 64-bit call has no such limit and gives the exact total.
TEST(Disks, ClusterCountsAreClipped) {
    if (!ScratchDisk::CanMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDisk disk("size=32t");   // more than 2^32 blocks of 4 KiB
    if (!disk.Mount()) GTEST_SKIP() << "this system refuses a 32 TiB tmpfs";
    DriveMapSetting map("a=" + disk.Dir());
    DWORD spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("a:\\", &spc, &bps, &freeClusters, &totalClusters));
    EXPECT_EQ(freeClusters, 0xFFFFFFFFu);
    EXPECT_EQ(totalClusters, 0xFFFFFFFFu);
    std::uint64_t total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA("a:\\", nullptr, &total, nullptr));
    EXPECT_EQ(total, 32ULL << 40);
}

TEST(Disks, FreeSpaceOfPlainPaths) {
    std::uint64_t total = 0;
    EXPECT_TRUE(GetDiskFreeSpaceExA(nullptr, nullptr, &total, nullptr));   // current directory
    EXPECT_GT(total, 0u);
    EXPECT_TRUE(GetDiskFreeSpaceExA("/", nullptr, &total, nullptr));
    // A plain path must exist for its disk to be found; the function does not fall back on the
    // nearest existing parent.
    EXPECT_FALSE(GetDiskFreeSpaceExA("/nulle/part", nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// ---------------------------------------------------------------- names, places, leftovers

// The system's own error travels with the last error: which errno, on which path, doing
// what; a call that sets the code alone clears it.
TEST_F(Files, TheSystemsErrorKeepsItsErrnoAndPath) {
    // The errno that the open is made to fail with, and the code it must be turned into. Two of
    // the three share a code, so only the kept errno can tell them apart.
    struct Case {
        int error;
        DWORD code;
    };
    for (const Case& c : std::vector<Case>{{ENOTCONN, ERROR_GEN_FAILURE}, {EMFILE, ERROR_GEN_FAILURE},
                                           {EACCES, ERROR_ACCESS_DENIED}}) {
        WriteText(Path("morceau.002"), "x");
        // Makes the open of this one file fail with the chosen errno; the file itself exists and
        // is readable.
        callgate::FailNextOpen("/morceau.002", c.error);
        EXPECT_EQ(FileOpen(Path("morceau.002"), fmOpenRead), -1);
        EXPECT_EQ(GetLastError(), c.code) << c.error;
        const TSystemError system = GetLastSystemError();
        EXPECT_EQ(system.Errno, c.error);
        EXPECT_EQ(system.Code, c.code);
        EXPECT_EQ(system.Path, Path("morceau.002"));
        EXPECT_EQ(system.Operation, "l'ouverture");
    }
    SetLastError(ERROR_NOT_READY);
    EXPECT_EQ(GetLastSystemError().Errno, 0);
    EXPECT_EQ(GetLastSystemError().Code, ERROR_NOT_READY);
}

// A hidden file of a live join is locked: another join's sweep leaves it, and removes
// only what no one holds (a link goes as a link).
TEST_F(Files, OnlyUnlockedLeftoversAreRemoved) {
    // With nameless files refused, FileCreateUnnamed has to make a file with a hidden name, which
    // it returns in hidden. The test needs such a name to try to delete; normal behaviour is put
    // back right after the call, before an assertion can leave the test.
    callgate::RefuseNamelessFiles(true);
    AnsiString hidden;
    const int live = FileCreateUnnamed(scratch.Dir(), hidden);
    callgate::RefuseNamelessFiles(false);
    ASSERT_GE(live, 0);
    ASSERT_FALSE(hidden.empty());
    // The live file is locked through its open handle, and the sweep respects that: it reports a
    // sharing violation and leaves the name in place.
    EXPECT_FALSE(DeleteUnlockedFile(hidden));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(fs::exists(std::string(hidden)));
    WriteText(Path("ailleurs"), "à garder");
    // A link with a name like the leftovers', leading to a file worth keeping. Removing it must
    // take away the link and leave the target, which is read again below.
    fs::create_symlink(Path("ailleurs"), Path(".morcelor-lien0000.tmp"));
    WriteText(Path(".morcelor-k1ll3d00.tmp"), "reste");
    EXPECT_TRUE(DeleteUnlockedFile(Path(".morcelor-k1ll3d00.tmp")));
    EXPECT_TRUE(DeleteUnlockedFile(Path(".morcelor-lien0000.tmp")));
    EXPECT_FALSE(fs::exists(Path(".morcelor-k1ll3d00.tmp")));
    EXPECT_EQ(Slurp(Path("ailleurs")), "à garder");
    // The live file still takes its name.
    EXPECT_TRUE(FileNameUnnamed(live, hidden, Path("fini"), 0644, false));
    FileClose(live);
    EXPECT_TRUE(fs::exists(Path("fini")));
    EXPECT_FALSE(DeleteUnlockedFile(Path("absent")));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Two names reach one file only where the folder folds case or by a hard link; a folder
// lies inside another however it is reached, a bind mount too.
TEST_F(Files, SameFilesAndFoldersInsideOthers) {
    // Two files whose names differ in case alone, with different contents. On a folder that tells
    // case apart they are two files, so comparing names without regard to case would be wrong
    // here.
    WriteText(Path("rapport.bin.001"), "a");
    WriteText(Path("RAPPORT.BIN.001"), "b");
    fs::create_hard_link(Path("rapport.bin.001"), Path("second"));
    EXPECT_FALSE(SameFile(Path("rapport.bin.001"), Path("RAPPORT.BIN.001")));
    EXPECT_TRUE(SameFile(Path("rapport.bin.001"), Path("second")));
    EXPECT_FALSE(SameFile(Path("rapport.bin.001"), Path("absent")));

    fs::create_directories(Path("disque/dossier"));
    fs::create_directories(Path("ailleurs"));
    fs::create_symlink(Path("disque"), Path("lien"));
    struct Case {
        std::string path, folder;
        bool inside;
    };
    // The path need not exist yet: what is there gets resolved, links included, and the rest is
    // taken as it stands. A folder counts as inside itself, even under its link's name, but not
    // inside its own subfolder. "disque-bis/x" begins with the same letters as "disque", so
    // comparing text alone would wrongly accept it.
    const std::vector<Case> cases{
        {Path("disque/dossier"), Path("disque"), true},
        {Path("disque/pas/encore/la"), Path("disque"), true},
        {Path("lien/neuf"), Path("disque"), true},
        {Path("disque"), Path("lien"), true},
        {Path("ailleurs/neuf"), Path("disque"), false},
        {Path("disque"), Path("disque/dossier"), false},
        {Path("disque-bis/x"), Path("disque"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(PathIsInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
    // A folder that does not exist contains nothing.
    EXPECT_FALSE(PathIsInside(Path("disque"), Path("absent")));
    fs::create_directories(Path("lie"));
    if (::mount(Path("disque").c_str(), Path("lie").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here";
    // The bind mount shows the same folder under an unrelated path with no link to resolve, so the
    // answer has to come from what the folders are, not from how their paths read.
    EXPECT_TRUE(PathIsInside(Path("lie/dossier/neuf"), Path("disque")));
    EXPECT_FALSE(PathIsInside(Path("ailleurs"), Path("lie")));
    ::umount(Path("lie").c_str());
}
