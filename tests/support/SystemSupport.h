// Helpers for the tests of the program's windows and splits.
#pragma once

#include <forms/TestHooks.h>
#include <platform/WinApi.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The main window as start-up creates it, once its drive list is filled (the drives are
// looked up on a worker).
void CreateMainWindow();

// The program's two windows, created as start-up creates them, for one test.
class ProgramWindows : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Message boxes a test expects, in order, each with its answer. The hook runs on the GUI
// thread; `action` runs there just before the answer (to insert the next disk, press a
// button...). An unexpected box fails the test and is answered with its first button.
class BoxScript {
public:
    struct Box {
        std::string caption;
        std::string text;          // the box's whole text
        UINT type = MB_OK;
        int answer = IDOK;         // 0: the real box shows, for the test to answer
        std::function<void()> action = {};
        // When set, the text need only fit this instead of equalling `text`.
        std::function<bool(const std::string&)> fits = {};
    };
    BoxScript();
    ~BoxScript();
    BoxScript& Expect(Box box);
    bool Done() const;
    // Every box seen, expected or not: "caption|text".
    std::vector<std::string> Seen() const;
    // Every box seen, with its owner and the thread it came from.
    std::vector<MessageBoxRequest> Requests() const;

private:
    std::optional<int> Answer(const MessageBoxRequest& request);
    mutable std::mutex mutex_;
    std::deque<Box> expected_;
    std::vector<std::string> seen_;
    std::vector<MessageBoxRequest> requests_;
};
