// The drive selector.
#pragma once

#include <platform/Controls.h>

namespace platform_detail { struct DriveListing; }

class TDriveComboBox : public TWinControl {
public:
    explicit TDriveComboBox(TComponent* owner);
    // Why the drives the user set (MORCELOR_DRIVES) are not the ones listed, in French;
    // "" when they are, or when none were set.
    static AnsiString DriveMapProblem();
    // Whether `path` lies on the removable medium of drive `drive`: that medium cannot be
    // changed while the file is open.
    static bool OnRemovableMedium(const AnsiString& path, char drive);
    // `path` written with the letter of the drive whose changing media hold it
    // ("/media/u/DISQUE/x.001" -> "a:\x.001"), so that the disk that comes next is
    // found in the same drive; other paths as they are. Reads the mount table: not on
    // the GUI thread.
    static AnsiString DrivePathOf(const AnsiString& path);
    // Whether the drive's folder is among the system's files (/, /usr, /home...): a split
    // there asks first. Resolves the folder: not on the GUI thread.
    static bool HoldsSystemDirectory(char drive);
    // The selected drive letter, lower case; 0 when none is. Setting a letter the list
    // does not hold selects the first removable drive, else the first folder of the drive
    // map that is not the system's, else none, so that the list and the letter always agree. The list fills once the drives are
    // known (looked up off the GUI thread): until then the letter set is the one read.
    Property<char> Drive;
    int ItemCount() const;
    AnsiString ItemText(int index) const;

    // Whether the drives are listed yet.
    bool Filled() const { return filled_; }

private:
    void Fill(const platform_detail::DriveListing& listing);
    void Select(char letter);
    void WatchDrives();
    char drive_ = 0;
    bool filled_ = false;
    bool mapped_ = false;   // the drives come from MORCELOR_DRIVES
};
