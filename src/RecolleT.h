// The join worker: the pieces of a set read in number order, disk after disk, into one
// nameless file, each piece checked against the set's list as soon as the list is known,
// the whole once every piece is in; the file takes its name once proven.
#pragma once

#include "DiskSteps.h"
#include "PieceSet.h"

#include <platform/Classes.h>
#include <platform/FileCopy.h>
#include <platform/Hash.h>
#include <platform/HashStage.h>
#include <platform/Types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// How a join ended, shared by the worker and its window, which reads it once the worker is
// gone (also after a stop: the file may have been named just before).
class JoinReport {
public:
    enum class Result { Running, Joined, JoinedUnchecked, Failed, Cancelled };
    void Set(Result result, const AnsiString& failure = AnsiString());
    void SetFinalName(const AnsiString& name);
    void AddNote(const AnsiString& note);
    Result Outcome() const;
    // Why it failed, for the user.
    AnsiString Failure() const;
    // The rebuilt file's name, once it has it.
    AnsiString FinalName() const;
    // What the user should know besides (leftovers removed).
    AnsiString Notes() const;

private:
    mutable std::mutex mutex_;
    Result result_ = Result::Running;
    AnsiString failure_;
    AnsiString finalName_;
    AnsiString notes_;
};

// What one join works on, fixed when "Recoller" is pressed.
struct JoinJob {
    AnsiString Chosen;        // any file of the set, as the user named it
    AnsiString Destination;   // folder; "" for the set's own folder when it is no drive's
    std::shared_ptr<JoinReport> Report = std::make_shared<JoinReport>();
    // What the worker does now and how far the set is (per mille of its pieces; -1 while
    // their number is not known). Queued to the GUI thread: the worker never waits for it.
    std::function<void(const AnsiString& status, int permille)> Progress;
};

class RecolleT : public TThread {
public:
    RecolleT(bool CreateSuspended, JoinJob Job);
    ~RecolleT() override;

    using Result = JoinReport::Result;
    std::shared_ptr<const JoinReport> Report() const { return job_.Report; }

protected:
    void Execute() override;

private:
    // A piece in the file being rebuilt.
    struct PieceIn {
        int Number = 0;
        int Disk = 0;             // as the split numbered it; 0 in a folder
        AnsiString Digest;
        std::int64_t From = 0;    // where it starts in the rebuilt file
        TSha256 WholeBefore;      // the whole file's checksum up to it
    };
    bool Start();
    bool MayReplace();
    // Files a killed join left under a hidden name in the destination go, and the user is told.
    void RemoveLeftovers();
    // Reads what the disk or folder in front holds of the set, and takes its count file and
    // list when it has them and they belong to the set.
    enum class Look { Taken, OtherSet, Failed };
    Look LookAtDisk();
    // Piece `next_` there to read (or the set's end found instead): asks for the disk that
    // holds it as long as it is not. False when the join ends.
    bool FindPiece();
    bool AskForDisk(const AnsiString& text);
    // The set's end known from a count file alone, no list found: the user says whether
    // the set ends there (joined unchecked), or gives the disk with the list. False when
    // the join ends.
    bool EndWithoutList();
    // Piece `n` on the disk in front: under the set's own name, or under the one name in
    // another letter case once a list can prove it.
    bool HasPiece(int n) const;
    AnsiString PieceHere(int n) const;
    bool CopyPiece();
    // A piece that is not the list's: on a drive, the join goes back to it and asks for its
    // disk again; in a folder it ends. False when the join ends.
    bool WrongPiece(std::size_t index);
    // The pieces read so far against the list; the first that differs as WrongPiece.
    bool CheckEarlierPieces();
    bool Finish();
    bool SetEnds(int n) const;
    void Fail(const AnsiString& why);
    void Cancel();
    void Report(const AnsiString& status, int permille, bool force);
    void ReleaseDisk();
    bool OnDrive() const;
    AnsiString DriveRoot() const;
    // A piece for the user: its name, and the disk the split put it on when that is known.
    AnsiString PieceText(const AnsiString& name, int disk) const;
    AnsiString ShortName(int n) const;
    // Back to where piece `index` started: the file cut there, the whole's checksum too.
    void RollBack(std::size_t index);
    AnsiString Quoted(const AnsiString& path) const;

    JoinJob job_;
    SetName set_;
    AnsiString destination_;
    AnsiString finalName_;
    AnsiString hiddenName_;   // where the file system has no nameless files
    int out_ = -1;
    int in_ = -1;
    bool named_ = false;
    bool replace_ = false;
    unsigned replacedMode_ = 0;
    SetFilesHere here_;
    // The disk in front came after a prompt: its pieces start a new disk.
    bool newDisk_ = true;
    int disk_ = 0;
    int next_ = 1;
    // Said before the next prompt: why the disk in front was not taken.
    AnsiString prefix_;
    // The drive had no disk ready when last looked at.
    bool notReady_ = false;
    // The next piece is asked for even when the disk in front holds one of its name.
    bool mustAsk_ = false;
    std::optional<int> count_;
    std::optional<SetList> list_;
    std::string listText_;
    std::string refusedList_;
    // The list the user chose, when its name is not the set's.
    AnsiString chosenList_;   // a list taken for another set's once: given again, it is trusted
    std::vector<PieceIn> pieces_;
    // The piece's checksum and the whole file's beside the copy: both on one thread where
    // the processor hashes two at once, else one thread each.
    // The copy's chunks go to them whole, in slots of 4 MiB: on a fast disk, smaller
    // hand-overs leave the processors waiting on each other more (1 MiB: 5 % slower).
    enum { kPieceHash, kWholeHash };
    TSha256Stage hashes_{2, 4, 4u << 20};
    TFileCopier copier_;
    ReportPace pace_;
    AnsiString status_;
};
