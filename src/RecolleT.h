// The join worker: the pieces of a set read in number order, disk after disk, into one
// file under a temporary name, each piece and the whole checked against the set's list.
#pragma once

#include <platform/Classes.h>
#include <platform/Hash.h>
#include <platform/Types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A set as the user names it: any of its pieces, its count file or its list.
struct SetName {
    AnsiString Folder;     // where the named file lies, ending with its separator ("a:\")
    AnsiString BaseName;   // the file the set rebuilds: "rapport.doc"
};
// Empty BaseName when `path` is none of a set's files.
SetName SetNameOf(const AnsiString& path);

// The lines of a checksum list as sha256sum writes them: name on its disk -> 64 lower-case
// hex digits. Both "  " (text) and " *" (binary) separators, and coreutils' escaped names
// (a line that starts with '\', and "\\", "\n", "\r" in the name). nullopt when a line is
// none of these: a damaged list checks nothing.
std::optional<std::map<AnsiString, AnsiString>> ParseChecksumList(const std::string& text);

// Where the rebuilt file is written until every piece is in and checked.
AnsiString TemporaryJoinName(const AnsiString& destination, const AnsiString& baseName);

// What one join works on, fixed when "Recoller" is pressed.
struct JoinJob {
    AnsiString Chosen;        // any file of the set, as the user named it
    AnsiString Destination;   // folder; "" for the set's own folder when it is no drive's
};

class RecolleT : public TThread {
public:
    RecolleT(bool CreateSuspended, JoinJob Job);
    ~RecolleT() override;

    // How the join ended; read once the worker is gone (or from its OnTerminate).
    enum class Result { Running, Joined, JoinedUnchecked, Failed, Cancelled };
    Result Outcome() const;
    // Why it failed, for the user.
    AnsiString Failure() const;
    // The rebuilt file's name, once it has it.
    AnsiString FinalName() const;

protected:
    void Execute() override;

private:
    bool MayReplace();
    struct PieceDone {
        AnsiString Name;     // on its disk
        int Disk = 0;
        AnsiString Digest;
    };
    // The count file and the list, when the disk or folder in front holds them.
    bool ReadSetFiles();
    // Piece n there to read: asks for the disk that holds it as long as it is not.
    // False when the set ends there (the user gave up, or a folder lacks it).
    bool FindPiece(int n);
    bool CopyPiece(int n);
    // Each piece copied so far against the list, once there is one; false on the first
    // that differs or that the list does not name.
    bool CheckPieces();
    bool Start();
    bool Finish();
    void Fail(const AnsiString& why);
    // Tells the window, queued: the worker never waits for it. `force` for a new step,
    // otherwise at most about ten times a second.
    void Report(const AnsiString& status, int permille, bool force);
    void ReleaseDisk();
    bool OnDrive() const;
    AnsiString Where(int disk) const;

    const JoinJob job_;
    SetName set_;
    AnsiString destination_;
    AnsiString finalName_;
    AnsiString tempName_;
    int out_ = -1;
    int in_ = -1;
    bool created_ = false;
    bool renamed_ = false;
    bool replace_ = false;
    std::size_t chunk_ = 64 * 1024;
    int disk_ = 1;
    int count_ = -1;   // pieces, once the count file is read
    std::optional<std::map<AnsiString, AnsiString>> list_;
    bool listDamaged_ = false;
    std::vector<PieceDone> pieces_;
    std::size_t checked_ = 0;
    TSha256 whole_;
    std::vector<char> buffer_;
    std::chrono::steady_clock::time_point lastReport_{};
    AnsiString status_;

    mutable std::mutex stateMutex_;
    Result result_ = Result::Running;
    AnsiString failure_;
};
