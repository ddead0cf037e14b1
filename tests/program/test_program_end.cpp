// The program ended by the system mid-split (a logout, a terminal closed, Ctrl+C), in a
// process of its own that runs the real start-up and message loop: the same clean-up as
// a close, the partial piece removed, then the process dies of the signal; a clean-up
// that does not end is given up at its limit.
#include "CallGate.h"
#include "SplitSupport.h"

#include "MorcelFN.h"
#include "Morcelor.h"

#include <platform/Forms.h>

#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace {

struct SignalCase {
    const char* name;
    int signal;
    bool cleanUpHangs;   // the piece's flush never returns
};
std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }

const SignalCase kCases[] = {
    {"Term", SIGTERM, false},
    {"Hup", SIGHUP, false},
    {"Int", SIGINT, false},
    {"TermWhileTheCleanUpHangs", SIGTERM, true},
};

constexpr int kLimitMs = 1000;

// In the child: a split onto the folder drive `dir`/drive, held inside piece 1's flush;
// the signal then, and the flush let go a little later unless it hangs. Returns only when
// the signal did not end the process.
int SplitThenSignal(const std::string& dir, const SignalCase& c) {
    setenv("MORCELOR_DRIVES", ("a=" + dir + "/drive").c_str(), 1);
    const std::string source = dir + "/" + kSourceName;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [] { callgate::Arm(callgate::Call::Fsync, "/" + PieceFileName(1)); }));
    QTimer started;
    QObject::connect(&started, &QTimer::timeout, [&] {
        if (!Form1 || !Form1->DriveComboBox1->Filled()) return;
        started.stop();
        Form1->Edit1->Text = source;
        Form1->BitBtn1->Click();
    });
    started.start(20);
    QTimer held;
    QObject::connect(&held, &QTimer::timeout, [&] {
        if (!callgate::Holding()) return;
        held.stop();
        kill(getpid(), c.signal);
        if (!c.cleanUpHangs) QTimer::singleShot(300, [] { callgate::Open(); });
    });
    held.start(20);
    Application->ShutdownLimitMs = kLimitMs;
    char program[] = "morcelor";
    char* argv[] = {program, nullptr};
    int argc = 1;
    MorcelorMain(argc, argv);
    return 50;
}

class EndBySignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EndBySignal, CleansUpAsACloseThenDiesOfTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SignalCase& c = GetParam();
    // The child is this program started again: it finds the parent's folder here.
    const char* kDir = "MORCELOR_TEST_END_DIR";
    if (!std::getenv(kDir)) {
        char pattern[] = "/tmp/morcel-end-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        setenv(kDir, pattern, 1);
        std::filesystem::create_directory(std::string(pattern) + "/drive");
        ASSERT_TRUE(WriteFile(std::string(pattern) + "/" + kSourceName, RandomBytes(3'000'000, 5)));
    }
    const std::string dir = std::getenv(kDir);
    QElapsedTimer took;
    took.start();
    EXPECT_EXIT(std::_Exit(SplitThenSignal(dir, c)), ::testing::KilledBySignal(c.signal), "");
    const std::vector<std::string> left = FilesIn(dir + "/drive");
    if (c.cleanUpHangs) {
        // The clean-up was tried, and given up at its limit.
        EXPECT_GE(took.elapsed(), kLimitMs);
        EXPECT_LT(took.elapsed(), 20'000);
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
    std::filesystem::remove_all(dir);
    unsetenv(kDir);
}

INSTANTIATE_TEST_SUITE_P(Program, EndBySignal, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
