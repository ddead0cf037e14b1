// The format dialogs (forms-internal).
#pragma once

#include <platform/ShellApi.h>
#include <storage/FormatMedium.h>

#include <QDialog>

#include <string>

class QWidget;

namespace platform_detail {

using storage::FormatAssessment;
using storage::FormatOutcome;

// The format dialog of a drive that cannot be formatted: it says why. Its OK button
// acknowledges (SHFMT_NOFORMAT: nothing was formatted); closing it otherwise cancels
// (SHFMT_CANCEL).
class FormatDriveDialog : public QDialog {
public:
    FormatDriveDialog(const FormatAssessment& what, QWidget* parent);
    DWORD Answer() const;
};

// The format dialog of a removable medium: capacity, file system, volume label, quick
// format, "Démarrer" and "Fermer". Formatting runs on a thread of its own; meanwhile the
// dialog cannot be closed. Answer: 0 when the last format went through, SHFMT_ERROR when
// it failed, SHFMT_NOFORMAT when the drive could no longer be formatted, SHFMT_CANCEL
// when nothing was started.
class FormatMediumDialog : public QDialog {
public:
    FormatMediumDialog(const FormatAssessment& what, UINT drive, UINT options, QWidget* parent);
    DWORD Answer() const { return answer_; }
    bool Running() const { return running_; }

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Start();
    void Finish(const FormatOutcome& outcome);
    void SetBusy(bool busy);
    FormatAssessment what_;
    UINT drive_;
    DWORD answer_ = SHFMT_CANCEL;
    bool running_ = false;
};

// Waits, serving events, until every format started from a dialog has ended; a running
// dialog says that the program ends after it. GUI thread.
void WaitForFormats();
// Whether a format of the program's own dialog is still running; from any thread.
bool FormatsUnderWay();

}  // namespace platform_detail
