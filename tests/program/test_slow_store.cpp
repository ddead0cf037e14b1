// A drive or a folder on a store that answers slowly (a dying stick, a share whose
// server went away): the window goes on, and nothing waits on the store on its thread.
#include "SlowStore.h"
#include "SplitSupport.h"
#include "SystemSupport.h"
#include "TestSupport.h"

#include "FenAbout.h"
#include "MorcelFN.h"
#include "Recoller.h"

#include <platform/Forms.h>
#include <platform/SysUtils.h>
#include <forms/RememberedFolder.h>

#include <runtime/GuiThread.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>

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

namespace {

// True once a thread of this process waits in the kernel for the store's answer.
bool AThreadWaitsOnTheStore() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "wchan");
        std::string where;
        in >> where;
        if (where == "request_wait_answer") return true;
    }
    return false;
}

// The program's end while a store does not answer at all: the split's drive, or the
// join's destination. The user is asked after the end's patience, told which place does
// not answer and what may be left there, and Oui ends the wait at once.
class HungStoreAtClose : public ::testing::Test {
protected:
    void SetUp() override {
        if (!store_.Missing().empty()) GTEST_SKIP() << store_.Missing();
        ASSERT_TRUE(folder_.isValid());
        Application->Title = "Le Morcelor";
        Application->ShutdownPatienceMs = kPatienceMs;
    }
    void TearDown() override {
        // The store's requests fail once it is gone: the released worker unwinds, and the
        // window's own end runs before the window goes.
        store_.Abort();
        EXPECT_TRUE(WaitUntil([] { return !Application->ShuttingDown() && !platform_detail::AnyThreadRunning(); }));
        Application->ShutdownPatienceMs = 5000;
        SetMessageBoxHook({});
        delete FenRecoller;
        delete FAboutBox;
        delete Form1;
        FenRecoller = nullptr;
        FAboutBox = nullptr;
        Form1 = nullptr;
    }
    std::string Folder() const { return folder_.path().toStdString(); }
    // What the program's end does once the window has closed, timed; the question asked,
    // answered Oui.
    void EndTheProgram() {
        boxes_.Expect({"Le Morcelor", "", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2, IDYES, {},
                       [this](const std::string& text) {
                           question_ = text;
                           return true;
                       }});
        QElapsedTimer took;
        took.start();
        joined_ = Application->EndRun();
        tookMs_ = took.elapsed();
    }
    void ExpectQuitAnyway() {
        EXPECT_FALSE(joined_);
        EXPECT_TRUE(Application->Abandoned());
        EXPECT_GE(tookMs_, kPatienceMs);
        EXPECT_LT(tookMs_, kPatienceMs + 3000);
        EXPECT_TRUE(boxes_.Done());
        for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    }

    static constexpr int kPatienceMs = 800;
    SlowStore store_{"hung", /*later=*/true};
    QTemporaryDir folder_;
    BoxScript boxes_;
    std::string question_;
    bool joined_ = true;
    qint64 tookMs_ = 0;
};

TEST_F(HungStoreAtClose, TheSplitsDriveIsNamedWithThePieceThatMayStayThere) {
    ScopedEnv drives("MORCELOR_DRIVES", "a=" + store_.Folder());
    CreateMainWindow();
    const std::string source = Folder() + "/" + kSourceName;
    ASSERT_TRUE(WriteFile(source, RandomBytes(100'000, 3)));
    // The disk's prompt is answered once the store has stopped answering.
    boxes_.Expect(Prompt(1, [this] { store_.Fail(); }));
    Form1->Edit1->Text = source;
    Form1->BitBtn1->Click();
    ASSERT_TRUE(WaitUntil([this] { return boxes_.Done(); }));
    ASSERT_TRUE(WaitUntil(AThreadWaitsOnTheStore)) << "the split never reached the store";
    EndTheProgram();
    ExpectQuitAnyway();
    EXPECT_EQ(question_.rfind("Le disque de a:\\ ne répond pas : le découpage ne peut pas s'arrêter proprement.", 0), 0u)
        << question_;
    EXPECT_NE(question_.find("Sur le disque de a:\\ peut rester « " + PieceFileName(1) + " »"), std::string::npos)
        << question_;
    EXPECT_NE(question_.find("Quitter quand même ?"), std::string::npos) << question_;
}

// Stoppe first, with the destination hung: the close is not ignored, and the question
// names the destination rather than the healthy folder the pieces are read from.
TEST_F(HungStoreAtClose, AStoppedJoinsHungDestinationIsNamed) {
    const std::string piece = Folder() + "/" + PieceFileName(1);
    ASSERT_TRUE(WriteFile(piece, RandomBytes(10'000, 4)));
    Application->CreateForm(FenRecoller);
    FenRecoller->Edit1->Text = piece;
    FenRecoller->Edit2->Text = store_.Folder() + "/recolle";
    store_.Fail();
    FenRecoller->BitBtn1->Click();
    ASSERT_TRUE(WaitUntil([] { return FenRecoller->JoinThread != nullptr; }));
    ASSERT_TRUE(WaitUntil(AThreadWaitsOnTheStore)) << "the join never reached its destination";
    boxes_.Expect({"Stoppe le recollage", "Voulez-vous vraiment arrêter le recollage ?", MB_YESNO | MB_ICONQUESTION, IDYES});
    FenRecoller->BitBtn4->Click();
    EXPECT_EQ(AnsiString(FenRecoller->StatusBar1->SimpleText), "Arrêt du recollage...");
    EndTheProgram();
    ExpectQuitAnyway();
    const std::string named = "Le dossier « " + store_.Folder() + "/recolle » ne répond pas : le recollage ne peut pas "
                              "s'arrêter proprement.";
    EXPECT_EQ(question_.rfind(named, 0), 0u) << question_;
    EXPECT_NE(question_.find(".morcelor-XXXXXXXX.tmp"), std::string::npos) << question_;
}

}  // namespace
