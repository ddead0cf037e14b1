/*
 * Creates the program's two windows around each test and stands in for its message boxes with a
 * script. A box request reaches Answer through the hook that the constructor installs; it is
 * logged, matched against the front of the queue, and its answer goes back to the hook's caller.
 * One mutex guards the queue and both logs.
 */
#include "SystemSupport.h"

#include "FenAbout.h"
#include "MorcelFN.h"

#include <platform/Forms.h>

#include "TestSupport.h"

void CreateMainWindow() {
    Application->CreateForm(Form1);
    ASSERT_TRUE(WaitUntil([] { return Form1->DriveComboBox1->Filled(); })) << "the drive list never filled";
}

void ProgramWindows::SetUp() {
    Application->Title = "Le Morcelor";
    Application->DesktopName = "org.example.morcelor.Morcelor";
    CreateMainWindow();
    Application->CreateForm(FAboutBox);
}

void ProgramWindows::TearDown() {
    delete FAboutBox;
    delete Form1;
    FAboutBox = nullptr;
    Form1 = nullptr;
}

BoxScript::BoxScript() {
    SetMessageBoxHook([this](const MessageBoxRequest& r) { return Answer(r); });
}

BoxScript::~BoxScript() {
    // The hook holds `this`, so it goes first; boxes still queued then count as failures.
    SetMessageBoxHook({});
    std::lock_guard lock(mutex_);
    for (const Box& box : expected_) ADD_FAILURE() << "box never shown: " << box.caption << " | " << box.text;
}

BoxScript& BoxScript::Expect(Box box) {
    std::lock_guard lock(mutex_);
    expected_.push_back(std::move(box));
    return *this;
}

bool BoxScript::Done() const {
    std::lock_guard lock(mutex_);
    return expected_.empty();
}

std::vector<std::string> BoxScript::Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<MessageBoxRequest> BoxScript::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<int> BoxScript::Answer(const MessageBoxRequest& request) {
    Box box;
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(request.caption + "|" + request.text);
        requests_.push_back(request);
        if (expected_.empty()) {
            ADD_FAILURE() << "unexpected box: " << request.caption << " | " << request.text;
            // A yes/no box gets No, any other type OK.
            return (request.type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
        }
        // Copied and popped under the lock, then checked without it: `action` may call Expect or
        // raise another box, and the mutex is not recursive.
        box = expected_.front();
        expected_.pop_front();
    }
    EXPECT_EQ(request.caption, box.caption) << request.text;
    if (box.fits) {
        EXPECT_TRUE(box.fits(request.text)) << request.text;
    } else {
        EXPECT_EQ(request.text, box.text);
    }
    EXPECT_EQ(request.type, box.type) << request.text;
    if (box.action) box.action();
    if (box.answer == 0) return std::nullopt;
    return box.answer;
}
