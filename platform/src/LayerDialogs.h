// The layer's own dialogs: owners of boxes, and the format dialog (layer-internal).
#pragma once

#include "platform/Drives.h"
#include "platform/Types.h"
#include "platform/WinApi.h"

#include <QDialog>

#include <string>

class QWidget;

namespace platform_detail {

// The toolkit window of a form handle, or null (no owner, or not a form). GUI thread.
QWidget* OwnerWidget(HWND owner);

enum class FormatVerdict {
    NoSuchDrive,
    NotRemovable,     // a mapped directory, or a fixed, network, RAM or CD-ROM drive
    NotAvailable,     // a removable disk: formatting is not provided yet
};

// What the format dialog says about drive number `drive` (0 = a:), found as `d`.
struct FormatAssessment {
    FormatVerdict verdict = FormatVerdict::NoSuchDrive;
    std::string name;         // "a:"
    std::string title;
    std::string driveText;    // the drive and where its files are
    std::string eraseText;    // what formatting would erase
    std::string reasonText;   // why nothing was formatted
};
FormatAssessment AssessFormat(UINT drive, const Drive* d);

// The format dialog. Its OK button acknowledges (SHFMT_NOFORMAT: nothing was
// formatted); closing it otherwise cancels (SHFMT_CANCEL).
class FormatDriveDialog : public QDialog {
public:
    FormatDriveDialog(const FormatAssessment& what, QWidget* parent);
    DWORD Answer() const;
};

}  // namespace platform_detail
