/*
 * Names the files of a split set, builds the contents of its count file and checksum list, and
 * reads both back. PieceName gives a piece its name and PieceNumberOf undoes it, whatever the
 * letter case, so writing and reading agree on the names. A list's text goes through
 * ParseChecksumList, then ParseSetList ties its lines to one set; SetOfListText first works out
 * that set's name from the text itself. SetFilesIn matches the entries of a folder to the same
 * names. No state is kept between calls, and only SetFilesIn looks at the disk.
 */
#include "PieceSet.h"

#include <platform/SysUtils.h>
#include <platform/WinBase.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The cast matters: std::tolower is undefined for a negative value, which a byte above 127 gives
// where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The suffixes of the set's own files, three to six digits for a piece.
bool EndsWithAnyCase(const AnsiString& name, const char* suffix) {
    // The name must be longer than the suffix, so a file called just ".mcl" does not match and
    // SetNameOf never cuts a name down to nothing this way.
    const AnsiString tail = suffix;
    return name.size() > tail.size() && SameNameAnyCase(name.substr(name.size() - tail.size()), tail);
}

}  // namespace

// Pads to three digits and widens when needed: 7 gives ".007", 1000 gives ".1000". A number
// outside 0 to 999999 gives an empty name, which a caller must check before using it as a path.
// The folder is put in front as it stands, so it must end with its separator.
AnsiString PieceName(const AnsiString& folder, const AnsiString& baseName, int number) {
    char suffix[16];
    if (number < 0 || number > 999999) return AnsiString();
    std::snprintf(suffix, sizeof suffix, ".%03d", number);
    return folder + baseName + suffix;
}

AnsiString CountFileName(const AnsiString& folder, const AnsiString& baseName) { return folder + baseName + ".mcl"; }

AnsiString ChecksumListName(const AnsiString& folder, const AnsiString& baseName) {
    return folder + baseName + ".sha256";
}

// Seven is the length of ".sha256", and also of the longest piece suffix, ".999999".
bool ChecksumListFits(const AnsiString& baseName) { return baseName.size() + 7 <= kLongestName; }

// Four bytes, lowest first, whatever the machine's own byte order: 1000 is 0x3E8 and gives E8 03
// 00 00.
std::string CountFileBytes(int count) {
    const auto n = static_cast<std::uint32_t>(count);
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

// The reverse of CountFileBytes, from the highest byte down: E8 03 00 00 gives 0, 0, 3, then 3 *
// 256 + 232 = 1000. Any other length is refused, as is a count above the last number PieceName can
// name.
std::optional<int> CountOf(const std::string& bytes) {
    if (bytes.size() != 4) return std::nullopt;
    std::uint32_t n = 0;
    // Without the cast to unsigned char, a byte such as E8 could be sign-extended and spoil the
    // higher bits.
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    if (n > 999999) return std::nullopt;
    return static_cast<int>(n);
}

// The line format of sha256sum. A backslash or line break in the name is escaped, and a backslash
// before the digest tells the reader so: the name a\b is written a\\b on such a line. A raw line
// break would otherwise split the line in two.
AnsiString ChecksumLine(const AnsiString& hexDigest, const AnsiString& fileName) {
    AnsiString name;
    bool escaped = false;
    for (const char c : fileName) {
        switch (c) {
        case '\\': name += "\\\\"; escaped = true; break;
        case '\n': name += "\\n"; escaped = true; break;
        case '\r': name += "\\r"; escaped = true; break;
        default: name += c;
        }
    }
    return (escaped ? "\\" : "") + hexDigest + "  " + name + "\n";
}

// The digest at index 0 belongs to piece 1, so the vector must hold the pieces in order without a
// gap. An empty whole digest leaves out the last line.
AnsiString ChecksumList(const AnsiString& baseName, const std::vector<AnsiString>& pieceDigests,
                        const AnsiString& wholeDigest) {
    AnsiString list;
    for (std::size_t i = 0; i < pieceDigests.size(); ++i)
        list += ChecksumLine(pieceDigests[i], PieceName("", baseName, static_cast<int>(i) + 1));
    if (!wholeDigest.empty()) list += ChecksumLine(wholeDigest, baseName);
    return list;
}

// Computes the size of ChecksumList's result without building it. For "a.bin" a line takes 64 + 2
// + 5 + 1 = 72 bytes, so 1200 pieces take 1201 * 72 + 1200 * 4 + 201 = 91473 bytes.
std::uint64_t ChecksumListSize(const AnsiString& baseName, int pieces) {
    // Every line is the whole file's, plus a piece's suffix: a dot and its digits.
    const std::uint64_t line = ChecksumLine(AnsiString(64, '0'), baseName).size();
    const std::uint64_t count = static_cast<std::uint64_t>(std::max(pieces, 0));
    std::uint64_t size = (count + 1) * line + count * 4;   // ".001": three digits at least
    // One more byte for each piece whose number has a further digit: with 1200 pieces, those from
    // 1000 to 1200, which is 201.
    for (std::uint64_t wider = 1000; wider <= count; wider *= 10) size += count - wider + 1;
    return size;
}

// One malformed line refuses the whole text, while empty lines are skipped. The map orders the
// entries by name, so the order of the lines is lost, and a name given twice keeps its last
// digest.
std::optional<std::map<AnsiString, AnsiString>> ParseChecksumList(const std::string& text) {
    std::map<AnsiString, AnsiString> digests;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        // Accepts lists with CR LF line ends. A name that really ends in a carriage return
        // survives, as ChecksumLine writes it escaped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const bool escaped = line[0] == '\\';
        if (escaped) line.erase(0, 1);
        // At least 67 characters: 64 digits, a space, a second space or the '*' of binary mode,
        // and one character of name.
        if (line.size() < 67 || !std::all_of(line.begin(), line.begin() + 64, IsHexDigit) || line[64] != ' ' ||
            (line[65] != ' ' && line[65] != '*'))
            return std::nullopt;
        AnsiString digest = line.substr(0, 64);
        // Digests come out in lower case, so that two of them can be compared as plain text.
        for (char& c : digest) c = Lower(c);
        AnsiString name;
        for (std::size_t i = 66; i < line.size(); ++i) {
            if (!escaped || line[i] != '\\') {
                name += line[i];
                continue;
            }
            // A backslash with nothing after it is no escape, and the test also keeps the next
            // read inside the line.
            if (++i == line.size()) return std::nullopt;
            switch (line[i]) {
            case '\\': name += '\\'; break;
            case 'n': name += '\n'; break;
            case 'r': name += '\r'; break;
            default: return std::nullopt;
            }
        }
        digests[name] = digest;
    }
    return digests;
}

bool SameNameAnyCase(const AnsiString& a, const AnsiString& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

int PieceNumberOf(const AnsiString& fileName, const AnsiString& baseName) {
    // A dot and three to six digits add 4 to 7 characters. This bound also keeps the index below
    // within the name and the number within what std::stoi can hold.
    if (fileName.size() < baseName.size() + 4 || fileName.size() > baseName.size() + 7) return 0;
    if (!SameNameAnyCase(fileName.substr(0, baseName.size()), baseName) || fileName[baseName.size()] != '.') return 0;
    const AnsiString digits = fileName.substr(baseName.size() + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    const int number = std::stoi(digits);
    // Only the name the split gives that number: ".001", not ".0001".
    return PieceName("", baseName, number).size() == fileName.size() ? number : 0;
}

// The keys are distinct and start at 1 or above, so as many pieces as the highest number means
// none is missing: 1, 2, 4 makes three pieces against 4, and no count. Without the whole file's
// line the list may stop short, so it gives no count either.
std::optional<int> SetList::Count() const {
    if (Whole.empty()) return std::nullopt;
    const int last = Pieces.empty() ? 0 : Pieces.rbegin()->first;
    if (static_cast<int>(Pieces.size()) != last) return std::nullopt;
    return last;
}

// A single line naming anything but the whole file or one of its pieces makes the list another's,
// and nothing is returned.
std::optional<SetList> ParseSetList(const std::string& text, const AnsiString& baseName) {
    const auto lines = ParseChecksumList(text);
    if (!lines) return std::nullopt;
    SetList list;
    for (const auto& [name, digest] : *lines) {
        if (SameNameAnyCase(name, baseName)) {
            list.Whole = digest;
            continue;
        }
        const int number = PieceNumberOf(name, baseName);
        if (number <= 0) return std::nullopt;
        list.Pieces[number] = digest;
    }
    return list;
}

AnsiString SetOfListText(const std::string& text) {
    const auto lines = ParseChecksumList(text);
    if (!lines || lines->empty()) return AnsiString();
    // Piece 1 names the set.
    AnsiString base;
    for (const auto& [name, digest] : *lines) {
        // The last dot parts the suffix from the base, so "a.tar.001" belongs to the set "a.tar".
        const std::size_t dot = name.rfind('.');
        if (dot != AnsiString::npos && dot > 0 && PieceNumberOf(name, name.substr(0, dot)) == 1) {
            base = name.substr(0, dot);
            break;
        }
    }
    if (base.empty()) return AnsiString();
    const auto list = ParseSetList(text, base);
    // Pieces must run from 1 without a gap, but unlike in Count the whole file's line may be
    // absent.
    if (!list || list->Pieces.empty() || list->Pieces.rbegin()->first != static_cast<int>(list->Pieces.size()))
        return AnsiString();
    return base;
}

// Works on the name alone, without looking at the disk. An empty BaseName in the result means the
// path is not named like a file of a set; ".000" is not a piece.
SetName SetNameOf(const AnsiString& path) {
    SetName set;
    const AnsiString name = ExtractFileName(path);
    AnsiString base;
    if (EndsWithAnyCase(name, ".mcl")) base = name.substr(0, name.size() - 4);
    else if (EndsWithAnyCase(name, ".sha256")) base = name.substr(0, name.size() - 7);
    else {
        const std::size_t dot = name.rfind('.');
        if (dot != AnsiString::npos && dot > 0 && PieceNumberOf(name, name.substr(0, dot)) > 0)
            base = name.substr(0, dot);
    }
    if (base.empty()) return set;
    set.Folder = ExtractFilePath(path);
    set.BaseName = base;
    return set;
}

SetFilesHere SetFilesIn(const AnsiString& folder, const AnsiString& baseName) {
    SetFilesHere here;
    // Names in another letter case, by the set's name they stand for; more than one for a
    // name takes none.
    std::map<AnsiString, std::vector<AnsiString>> folded;
    auto place = [&](const AnsiString& own, const AnsiString& found, AnsiString& slot) {
        // The exact spelling takes the slot even when another entry has filled it already, so the
        // order in which the folder lists its entries does not matter.
        if (found == own) {
            slot = folder + found;
            return;
        }
        // The same entry under the set's own name: the folder folds case, and the medium
        // gives the name back as it stores it.
        if (slot.empty() && SameFile(folder + own, folder + found)) slot = folder + found;
        else folded[own].push_back(found);
    };
    TSearchRec rec;
    int found = FindFirst(folder + "*", 0, rec);
    // An empty folder counts as read; another error does not. The error is taken at once, before a
    // later call can replace it.
    here.Read = found == 0 || GetLastError() == ERROR_NO_MORE_FILES;
    for (; found == 0; found = FindNext(rec)) {
        const AnsiString& name = rec.Name;
        const AnsiString count = CountFileName("", baseName), list = ChecksumListName("", baseName);
        if (SameNameAnyCase(name, count)) place(count, name, here.CountFile);
        else if (SameNameAnyCase(name, list)) place(list, name, here.List);
        else if (const int number = PieceNumberOf(name, baseName); number > 0)
            place(PieceName("", baseName, number), name, here.Pieces[number]);
    }
    FindClose(rec);
    // Looking a piece up with [] above created its entry even when place put the name among the
    // folded ones. Those empty entries must go before the next loop, which takes an entry as proof
    // that the piece was found.
    for (auto it = here.Pieces.begin(); it != here.Pieces.end();) it = it->second.empty() ? here.Pieces.erase(it) : ++it;
    for (const auto& [own, names] : folded) {
        // The set's own spelling, when there, wins; a name in two other spellings is no one's.
        if (names.size() != 1) continue;
        if (own == ChecksumListName("", baseName)) {
            if (here.List.empty()) here.FoldedList = folder + names.front();
        } else if (const int number = PieceNumberOf(own, baseName); number > 0 && here.Pieces.count(number) == 0) {
            here.FoldedPieces[number] = folder + names.front();
        }
    }
    return here;
}
