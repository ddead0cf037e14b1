// What a set of pieces is, for the split that writes it and the join that reads it: the
// names of its files, the count file's bytes, the checksum list, what each disk holds
// and what makes a set whole.
#pragma once

#include <platform/Types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Name of piece `number` of `baseName` under `folder`: "a:\rapport.doc.001". Empty when
// the number needs more than six digits.
AnsiString PieceName(const AnsiString& folder, const AnsiString& baseName, int number);
// Name of the count file: "a:\rapport.doc.mcl".
AnsiString CountFileName(const AnsiString& folder, const AnsiString& baseName);
// Name of the checksum list beside it: "a:\rapport.doc.sha256".
AnsiString ChecksumListName(const AnsiString& folder, const AnsiString& baseName);
// The longest file name any disk takes.
constexpr std::size_t kLongestName = 255;
// False when the list's name would be too long for any disk: the set then has none.
bool ChecksumListFits(const AnsiString& baseName);

// The four bytes of a count file: the number of pieces, little-endian.
std::string CountFileBytes(int count);
// The count a count file's bytes hold; nullopt unless they are four bytes of a count of
// at most six digits.
std::optional<int> CountOf(const std::string& bytes);

// One line of the checksum list, as `sha256sum` writes it and `sha256sum -c` reads it:
// the 64 hex digits, two spaces, the name on the disk (no drive), "\n". A name holding
// a backslash, a newline or a carriage return is escaped ("\\", "\n", "\r") and its
// line starts with a backslash.
AnsiString ChecksumLine(const AnsiString& hexDigest, const AnsiString& fileName);
// The checksum list of a set: a line for each piece of `pieceDigests` (piece 1 first),
// then the whole file's when `wholeDigest` is given (a complete set).
AnsiString ChecksumList(const AnsiString& baseName, const std::vector<AnsiString>& pieceDigests,
                        const AnsiString& wholeDigest);
// The size of the checksum list of a complete set of `pieces` pieces.
std::uint64_t ChecksumListSize(const AnsiString& baseName, int pieces);
// The lines of a checksum list as sha256sum writes them: name on its disk -> 64 lower-case
// hex digits. Both "  " (text) and " *" (binary) separators, and coreutils' escaped names
// (a line that starts with '\', and "\\", "\n", "\r" in the name). nullopt when a line is
// none of these: a damaged list checks nothing.
std::optional<std::map<AnsiString, AnsiString>> ParseChecksumList(const std::string& text);

// Whether two names are the same but for the case of their ASCII letters: a FAT disk, or
// a copy on the way, may give a set's names back upper-cased.
bool SameNameAnyCase(const AnsiString& a, const AnsiString& b);
// The number of the piece of `baseName` that `fileName` names (in any letter case):
// "rapport.doc.012" gives 12; 0 when it names none (three to six digits after the dot).
int PieceNumberOf(const AnsiString& fileName, const AnsiString& baseName);

// A set's checksum list as the join reads it.
struct SetList {
    std::map<int, AnsiString> Pieces;   // piece number -> digest
    AnsiString Whole;                   // the whole file's; empty in a stopped set's list
    // The number of pieces of a whole set: its list names pieces 1 to N and the whole.
    std::optional<int> Count() const;
};
// The list of the set of `baseName`, its names read in any letter case; nullopt when it is
// damaged, or names a file that is none of the set's.
std::optional<SetList> ParseSetList(const std::string& text, const AnsiString& baseName);

// The set that a checksum list is of, whatever the list's own file is named: its lines
// name pieces NAME.001 to NAME.N, in any letter case, and perhaps NAME itself; "" when
// the text is no list of a set (another program's list of other files, say).
AnsiString SetOfListText(const std::string& text);

// A set as the user names it: any of its pieces, its count file or its list.
struct SetName {
    AnsiString Folder;     // where the named file lies, ending with its separator ("a:\")
    AnsiString BaseName;   // the file the set rebuilds: "rapport.doc"
};
// Empty BaseName when `path` is none of a set's files.
SetName SetNameOf(const AnsiString& path);

// What a disk, or a folder, holds of a set, each file as its medium names it. A name
// that differs from the set's only by letter case is the set's file where the folder
// folds case (FAT, exFAT: the set's own name reaches the same file); where it keeps case
// (ext2, most FUSE stores) it is another file, perhaps another set's, and stands apart.
struct SetFilesHere {
    std::map<int, AnsiString> Pieces;   // number -> name, with the folder
    AnsiString CountFile;               // empty when there is none
    AnsiString List;
    // In a folder that keeps case, the one name in another letter case for a piece or for
    // the list, when the set's own is not there and no other spelling is: a set copied
    // from a FAT disk with its names upper-cased. Taken only where a list proves it.
    std::map<int, AnsiString> FoldedPieces;
    AnsiString FoldedList;
    bool Read = false;                  // false when the folder could not be read
};
SetFilesHere SetFilesIn(const AnsiString& folder, const AnsiString& baseName);
