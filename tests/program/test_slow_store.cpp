// A drive or a folder on a store that answers slowly (a dying stick, a share whose
// server went away): the window goes on, and nothing waits on the store on its thread.
#include "SlowStore.h"
#include "SystemSupport.h"
#include "TestSupport.h"

#include "MorcelFN.h"

#include <platform/Forms.h>
#include <platform/SysUtils.h>
#include <forms/RememberedFolder.h>

#include <QDir>
#include <QFileDialog>
#include <QTimer>

#include <cstdlib>
#include <deque>

namespace {

constexpr const char* kSlowMs = "1500";

class SlowStoreWindow : public ::testing::Test {
protected:
    void TearDown() override {
        SetFileDialogHook({});
        delete Form1;
        Form1 = nullptr;
        unsetenv("MORCELOR_DRIVES");
    }
    // Ticks of the GUI thread's timer: they go on only while the thread is free.
    int Ticks() const { return ticks_; }
    void StartTicking() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { ++ticks_; });
        timer_.start();
    }

private:
    QTimer timer_;
    int ticks_ = 0;
};

}  // namespace

// The drive table looks at every drive's folder: the window is up, and its thread
// free, while the one on the store takes its time; the list fills once it has answered.
TEST_F(SlowStoreWindow, TheWindowGoesOnWhileADriveOnTheStoreIsLookedAt) {
    SlowStore store(kSlowMs);
    if (!store.Missing().empty()) GTEST_SKIP() << store.Missing();
    const std::string healthy = QDir::tempPath().toStdString();
    setenv("MORCELOR_DRIVES", ("a=" + healthy + ";d=" + store.Folder()).c_str(), 1);
    Application->CreateForm(Form1);
    StartTicking();
    ASSERT_TRUE(WaitUntil([this] { return Ticks() >= 20; }, std::chrono::seconds(10)));
    EXPECT_FALSE(Form1->DriveComboBox1->Filled()) << "the store answers each lookup in " << kSlowMs << " ms";
    ASSERT_TRUE(WaitUntil([] { return Form1->DriveComboBox1->Filled(); }, std::chrono::seconds(60)));
    EXPECT_EQ(Form1->DriveComboBox1->ItemCount(), 2);
    EXPECT_EQ(Form1->DriveComboBox1->Drive(), 'a');
}

// "Parcourir" opens where a file was last chosen, unless that folder no longer answers:
// the toolkit's dialog would read it on the GUI thread. It then opens elsewhere.
TEST_F(SlowStoreWindow, BrowseDoesNotOpenInAFolderThatNoLongerAnswers) {
    SlowStore store(kSlowMs, /*later=*/true);
    if (!store.Missing().empty()) GTEST_SKIP() << store.Missing();
    setenv("MORCELOR_DRIVES", ("a=" + QDir::tempPath().toStdString()).c_str(), 1);
    CreateMainWindow();
    std::vector<std::string> starts;
    std::deque<std::string> answers{store.File(), "", ""};
    SetFileDialogHook([&](const std::string& start) -> std::optional<std::string> {
        starts.push_back(start);
        if (answers.empty()) return std::string();
        const std::string answer = answers.front();
        answers.pop_front();
        return answer;
    });
    Form1->Button1->Click();
    Form1->Button1->Click();
    store.Fail();
    // A double click: the second comes while the folder is asked for, and opens nothing.
    QTimer::singleShot(100, [] { Form1->Button1->Click(); });
    Form1->Button1->Click();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], "");
    EXPECT_EQ(starts[1], store.File());   // the store answered then
    EXPECT_EQ(starts[2], "");

    // The toolkit's own dialog, given no folder on the store.
    SetFileDialogHook({});
    QString directory;
    WhenShown([] { return static_cast<QWidget*>(VisibleTopLevel<QFileDialog>()); }, [&](QWidget* w) {
        auto* dialog = static_cast<QFileDialog*>(w);
        directory = dialog->directory().absolutePath();
        dialog->reject();
    });
    Form1->Button1->Click();
    EXPECT_FALSE(directory.isEmpty());
    EXPECT_FALSE(directory.startsWith(QString::fromStdString(store.Folder()))) << directory.toStdString();
}
