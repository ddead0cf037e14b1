// The drive selector.
#pragma once

#include <platform/Controls.h>

class TDriveComboBox : public TWinControl {
public:
    explicit TDriveComboBox(TComponent* owner);
    // The selected drive letter, lower case. Setting a letter the list does not hold
    // selects the first removable drive, else the drive of the current directory, so
    // that the list and the letter always agree.
    Property<char> Drive;
    int ItemCount() const;
    AnsiString ItemText(int index) const;

private:
    void Fill();
    char drive_ = 0;
};
