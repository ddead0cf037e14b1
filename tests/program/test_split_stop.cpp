// "Stoppe" during a split: wherever the worker stands, Non leaves the piece set as if
// nothing happened, and Oui ends the split there for good.
#include "CallGate.h"
#include "SplitSupport.h"

#include "MorcelFN.h"
#include "MorcelT.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTest>
#include <QDeadlineTimer>
#include <QTimer>

#include <runtime/OwnedThreads.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <thread>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum class StopPoint {
    AtPrompt,      // while disk 2 is asked for
    AtDiskStart,   // while "Disquette 2 en cours." is being shown
    AtDiskDone,    // while "Disquette 2 terminée." is being shown: pass 2 counts
    InsideCopy,    // while the worker is inside a write of piece 2
    InsideCreate,  // while the worker is inside the creation of piece 2
    InsideRemoval, // while the worker removes an older count file from disk 2
    InsideFlush,   // while the worker flushes the whole of piece 2
    WhileEnding,   // the split is over but its end has not reached the window yet
};

struct StopCase {
    const char* name;
    StopPoint point;
    int answer;
};

std::ostream& operator<<(std::ostream& out, const StopCase& c) { return out << c.name; }

const StopCase kStops[] = {
    {"AtPromptNo", StopPoint::AtPrompt, IDNO},         {"AtPromptYes", StopPoint::AtPrompt, IDYES},
    {"AtDiskStartNo", StopPoint::AtDiskStart, IDNO},   {"AtDiskStartYes", StopPoint::AtDiskStart, IDYES},
    {"AtDiskDoneNo", StopPoint::AtDiskDone, IDNO},     {"AtDiskDoneYes", StopPoint::AtDiskDone, IDYES},
    {"InsideCopyNo", StopPoint::InsideCopy, IDNO},     {"InsideCopyYes", StopPoint::InsideCopy, IDYES},
    {"InsideCreateNo", StopPoint::InsideCreate, IDNO}, {"InsideCreateYes", StopPoint::InsideCreate, IDYES},
    {"InsideRemovalNo", StopPoint::InsideRemoval, IDNO}, {"InsideRemovalYes", StopPoint::InsideRemoval, IDYES},
    {"InsideFlushNo", StopPoint::InsideFlush, IDNO},   {"InsideFlushYes", StopPoint::InsideFlush, IDYES},
    {"WhileEndingNo", StopPoint::WhileEnding, IDNO},   {"WhileEndingYes", StopPoint::WhileEnding, IDYES},
};

// True when a thread of this process other than the caller sleeps in the kernel without
// being interruptible: the worker held up by a write to a frozen disk.
bool AnotherThreadBlockedInKernel() {
    const long self = ::syscall(SYS_gettid);
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    bool blocked = false;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self) continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "tid (name) S ...": the name may hold anything but ends at the last ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'D') blocked = true;
    }
    ::closedir(tasks);
    return blocked;
}

void PressStop() {
    EXPECT_TRUE(Form1->BitBtn4->Enabled());
    Form1->BitBtn4->Click();
}

class Stop : public SplitOnDisks, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stop, NoChangesNothingAndYesEndsTheSplitThere) {
    const StopCase& c = GetParam();
    for (int i = 0; i < 3; ++i) disks.AddFloppy();
    OpenWindows();
    const std::string source = RandomBytes(3'200'000, 4);
    const std::string path = MakeSource(source);
    const bool stops = c.answer == IDYES && c.point != StopPoint::WhileEnding;

    WindowWatch watch;
    BoxScript boxes;
    // Lets a call held by the test go on a little after "Oui", from a thread of its own:
    // the end of the split must wait for it, whatever the window does meanwhile.
    std::jthread release;
    auto releaseLater = [&release](std::function<void()> let) {
        release = std::jthread([let = std::move(let)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            let();
        });
    };
    bool frozen = false;
    bool endWasPending = false;
    BoxScript::Box question = StopQuestion(c.answer);
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    switch (c.point) {
    case StopPoint::AtPrompt:
        boxes.Expect(Prompt(2, [&] {
            PressStop();
            if (!stops) disks.Insert(1);
        }));
        break;
    case StopPoint::AtDiskStart:
        boxes.Expect(Prompt(2, [this] { disks.Insert(1); }));
        watch.onStatus = [](const std::string& text) {
            if (text == "Disquette 2 en cours.") PressStop();
        };
        break;
    case StopPoint::AtDiskDone:
        boxes.Expect(Prompt(2, [this] { disks.Insert(1); }));
        watch.onStatus = [](const std::string& text) {
            if (text == "Disquette 2 terminée.") PressStop();
        };
        break;
    case StopPoint::InsideCopy:
        boxes.Expect(Prompt(2, [this] { disks.Insert(1); }));
        // Frozen before the copy starts: its first write waits in the kernel until the
        // question is up, whatever the speed of the machine.
        watch.onStatus = [&](const std::string& text) {
            if (text == "Disquette 2 en cours.") frozen = disks.Freeze(1);
        };
        question.action = [&] { disks.Thaw(1); };
        break;
    case StopPoint::InsideCreate:
        // Frozen as it goes in: the creation of piece 2 waits in the kernel.
        boxes.Expect(Prompt(2, [&] {
            disks.Insert(1);
            frozen = disks.Freeze(1);
        }));
        question.action = [&] {
            if (c.answer == IDYES) releaseLater([this] { disks.Thaw(1); });
            else disks.Thaw(1);
        };
        break;
    case StopPoint::InsideRemoval:
        // Disk 2 ends an older set of the same name: its count file goes first.
        ASSERT_TRUE(WriteFile(disks.PathOn(1, CountFileName()), CountBytes(7)));
        boxes.Expect(Prompt(2, [this] {
            disks.Insert(1);
            callgate::Arm(callgate::Call::Unlink, "/" + CountFileName());
        }));
        question.action = [&] { releaseLater([] { callgate::Open(); }); };
        break;
    case StopPoint::InsideFlush:
        boxes.Expect(Prompt(2, [this] {
            disks.Insert(1);
            callgate::Arm(callgate::Call::Fsync, "/" + PieceFileName(2));
        }));
        question.action = [&] { releaseLater([] { callgate::Open(); }); };
        break;
    case StopPoint::WhileEnding:
        boxes.Expect(Prompt(2, [this] { disks.Insert(1); })).Expect(Prompt(3, [this] { disks.Insert(2); }));
        watch.onStatus = [&](const std::string& text) {
            if (text != "Disquette 3 terminée.") return;
            // Queued ahead of the worker's end, which follows this report: once the worker
            // has finished, its end is surely still waiting for the window.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&] {
                    QDeadlineTimer deadline(std::chrono::seconds(20));
                    while (Form1->SplitThread && !Form1->SplitThread->Finished() && !deadline.hasExpired())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    endWasPending = Form1->SplitThread && Form1->SplitThread->Finished();
                    PressStop();
                },
                Qt::QueuedConnection);
        };
        // The end reaches the window while the question is up, as it would in the box's loop.
        // A box shown for real posts events of its own, and these let a nested loop deliver
        // the events already waiting (the worker's end may be one); this stand-in posts one.
        question.action = [] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
            EXPECT_TRUE(WaitUntil([] { return Form1->BitBtn1->Enabled() && !WorkerAlive(); }));
        };
        break;
    }
    boxes.Expect(question);
    if (c.answer == IDNO && c.point != StopPoint::WhileEnding) boxes.Expect(Prompt(3, [this] { disks.Insert(2); }));
    // Stopped before disk 2 went in: disk 1, which its piece filled, has no room for the
    // count file. The user is asked for a disk that has, and puts disk 2 in.
    if (stops && c.point == StopPoint::AtPrompt) boxes.Expect(AskDiskForSetEnd(1, 2, IDOK, [this] { disks.Insert(1); }));
    // Stopped once disk 2 was reported done: it is full too, and disk 3 takes the count.
    if (stops && c.point == StopPoint::AtDiskDone)
        boxes.Expect(AskDiskForSetEnd(2, 3, IDOK, [this] { disks.Insert(2); }));

    Split(path);
    if (c.point == StopPoint::InsideCopy || c.point == StopPoint::InsideCreate) {
        ASSERT_TRUE(WaitUntil([&] { return frozen && AnotherThreadBlockedInKernel(); }));
        PressStop();
    }
    if (c.point == StopPoint::InsideRemoval || c.point == StopPoint::InsideFlush) {
        ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); }));
        PressStop();
    }
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    if (c.point == StopPoint::WhileEnding) {
        EXPECT_TRUE(endWasPending);
    }
    for (const MessageBoxRequest& r : boxes.Requests()) {
        if (r.caption != "Stoppe le découpage") continue;
        EXPECT_EQ(r.owner, Form1->Handle());
        EXPECT_FALSE(r.fromWorker);
    }
    ExpectIdle();

    if (!stops) {
        // The piece set of a split that was never stopped.
        const PieceSet set = ReadPieceSet(disks, InOrder(3));
        ExpectSameBytes(set.joined, source);
        for (int n = 1; n <= 3; ++n) EXPECT_EQ(disks.Files(n - 1), PieceFiles(n, n == 3)) << "disk " << n;
        for (int n = 1; n <= 2; ++n) EXPECT_TRUE(TakesNoMore(disks, n - 1, PieceFileName(n))) << "disk " << n;
        EXPECT_EQ(CountOn(disks, 2), CountBytes(3));
        ExpectChecksumList(disks, 2, InOrder(3), &source);
        EXPECT_EQ(watch.statuses, StatusesOf(3, 3, 3));
        return;
    }

    if (c.point == StopPoint::AtDiskDone) {
        // Pass 2 had ended when the question came: two disks done, the count on disk 3.
        const PieceSet done = ReadPieceSet(disks, InOrder(2));
        ExpectSameBytes(done.joined, source.substr(0, done.joined.size()));
        for (int n = 1; n <= 2; ++n) {
            EXPECT_EQ(disks.Files(n - 1), std::vector<std::string>{PieceFileName(n)}) << "disk " << n;
            EXPECT_TRUE(TakesNoMore(disks, n - 1, PieceFileName(n))) << "disk " << n;
        }
        EXPECT_EQ(disks.Files(2), (std::vector<std::string>{CountFileName(), ListFileName()}));
        EXPECT_EQ(CountOn(disks, 2), CountBytes(2));
        // The list of a stopped set names its complete pieces, and not the whole file.
        ExpectChecksumList(disks, 2, InOrder(2), nullptr);
        // Disk 3 holds files of the set: it counts, and the status names it.
        std::vector<std::string> statuses = Stopping(StatusesOf(2, 2, 2));
        statuses.back() = StoppedStatus(3, 2, 3);
        EXPECT_EQ(watch.statuses, statuses);
        return;
    }

    // Stopped during pass 2: one disk done, and the count says so on the disk in the drive.
    const PieceSet first = ReadPieceSet(disks, {0});
    ExpectSameBytes(first.joined, source.substr(0, first.joined.size()));
    EXPECT_TRUE(TakesNoMore(disks, 0, PieceFileName(1)));
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
    // Piece 2, which the count leaves out, is gone wherever the stop caught it (even
    // inside its creation or its flush): the count file and the list lie alone on disk 2.
    EXPECT_EQ(CountOn(disks, 1), CountBytes(1));
    EXPECT_EQ(disks.Files(1), (std::vector<std::string>{CountFileName(), ListFileName()}));
    ExpectChecksumList(disks, 1, {0}, nullptr);
    const bool beforeCopy = c.point == StopPoint::AtPrompt || c.point == StopPoint::InsideCreate ||
                            c.point == StopPoint::InsideRemoval;
    std::vector<std::string> statuses = Stopping(beforeCopy ? StatusesOf(1, 1, 1) : StatusesOf(2, 1, 1));
    statuses.back() = StoppedStatus(2, 1, 2);
    EXPECT_EQ(watch.statuses, statuses);
    EXPECT_TRUE(disks.Files(2).empty());
}

INSTANTIATE_TEST_SUITE_P(Split, Stop, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk prompt declined from the keyboard, or closed from the window manager: Stoppe's
// question, Non back to the same prompt, Oui to the end with nothing written on the disk
// the user put in but never confirmed.
enum class Decline { Escape, Close };

struct DeclineCase {
    const char* name;
    Decline how;
    int answer;
};

std::ostream& operator<<(std::ostream& out, const DeclineCase& c) { return out << c.name; }

const DeclineCase kDeclines[] = {
    {"EscapeNo", Decline::Escape, IDNO},
    {"EscapeYes", Decline::Escape, IDYES},
    {"CloseNo", Decline::Close, IDNO},
    {"CloseYes", Decline::Close, IDYES},
};

class DeclinePrompt : public SplitOnDisks, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(DeclinePrompt, AsksStoppesQuestionAndWritesNoUnconfirmedDisk) {
    const DeclineCase& c = GetParam();
    for (int i = 0; i < 2; ++i) disks.AddFloppy();
    OpenWindows();
    const std::string source = RandomBytes(2'000'000, 6);
    const std::string path = MakeSource(source);
    WindowWatch watch;
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    // The real box: disk 2 goes in, then the user declines it.
    BoxScript::Box declined = Prompt(2, [&] {
        disks.Insert(1);
        WhenShown([] { return static_cast<QWidget*>(VisibleTopLevel<QMessageBox>()); },
                  [&c](QWidget* box) {
                      if (c.how == Decline::Escape) QTest::keyClick(box, Qt::Key_Escape);
                      else box->close();
                  });
    });
    declined.answer = 0;
    boxes.Expect(declined);
    boxes.Expect(StopQuestion(c.answer));
    if (c.answer == IDNO) {
        // The same disk asked for again, and confirmed this time.
        boxes.Expect(Prompt(2));
    } else {
        // Disk 2, never confirmed, is the one in the drive: offered, and declined.
        boxes.Expect(OfferDiskInDrive(1, 2, IDCANCEL));
    }
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ExpectIdle();
    for (const MessageBoxRequest& r : boxes.Requests()) {
        if (r.caption != "Stoppe le découpage") continue;
        EXPECT_EQ(r.owner, Form1->Handle());
        EXPECT_FALSE(r.fromWorker);
    }
    if (c.answer == IDNO) {
        const PieceSet set = ReadPieceSet(disks, InOrder(2));
        ExpectSameBytes(set.joined, source);
        EXPECT_EQ(disks.Files(1), PieceFiles(2, true));
        EXPECT_EQ(watch.statuses, StatusesOf(2, 2, 2));
        return;
    }
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
    EXPECT_TRUE(disks.Files(1).empty());
    EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), StoppedStatus(1, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(Split, DeclinePrompt, ::testing::ValuesIn(kDeclines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class ProgramEnd : public SplitOnDisks {};

// The program's end lets the end of a split finish, however long it takes (a floppy's
// release may outlast any fixed limit), with the window up and saying that it stops; then
// every thread is joined.
TEST_F(ProgramEnd, WaitsForASlowCleanUpThenJoinsEveryThread) {
    for (int i = 0; i < 3; ++i) disks.AddFloppy();
    OpenWindows();
    const std::string source = RandomBytes(3'200'000, 9);
    const std::string path = MakeSource(source);
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    boxes.Expect(Prompt(2, [this] {
        disks.Insert(1);
        callgate::Arm(callgate::Call::Fsync, "/" + PieceFileName(2));
    }));
    Split(path);
    ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); }));

    // Held far longer than the limit that applies to threads outside the clean-up.
    struct Limit {
        ~Limit() { Application->ShutdownLimitMs = 10000; }
    } limit;
    Application->ShutdownLimitMs = 100;
    std::atomic<bool> letGo{false};
    std::jthread release([&letGo] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        letGo = true;
        callgate::Open();
    });
    bool shownWhileHeld = false;
    std::string statusWhileHeld;
    QTimer::singleShot(700, [&] {
        shownWhileHeld = Form1->Showing();
        statusWhileHeld = AnsiString(Form1->StatusBar1->SimpleText);
    });
    // What Run does once the window has closed.
    const bool joined = Application->EndRun();
    EXPECT_TRUE(letGo);
    EXPECT_TRUE(joined);
    EXPECT_EQ(platform_detail::OwnedThreadsRunning(), 0);
    EXPECT_FALSE(WorkerAlive());
    EXPECT_TRUE(boxes.Done());
    EXPECT_TRUE(shownWhileHeld);
    EXPECT_EQ(statusWhileHeld, "Arrêt en cours…");
    EXPECT_FALSE(Form1->Showing());
    // Closing counts nothing more: piece 2, held in its flush, is gone; disk 1 keeps its piece.
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
    EXPECT_EQ(disks.Files(1), std::vector<std::string>{});
    // The program ends here: its windows go, still in their running look.
    ProgramWindows::TearDown();
}

}  // namespace

namespace {

// A stop, or the window's close, while the last disk is checked: the disk holds what the
// status says, either counted whole or without a piece of the set.
enum class LastDiskPoint { Checking, InsideListFlush, Counted };
struct LastDiskCase {
    const char* name;
    LastDiskPoint point;
    bool close;
};
std::ostream& operator<<(std::ostream& out, const LastDiskCase& c) { return out << c.name; }

const LastDiskCase kLastDiskCases[] = {
    {"StopWhileChecking", LastDiskPoint::Checking, false},
    {"CloseWhileChecking", LastDiskPoint::Checking, true},
    {"StopWhileTheListIsFlushed", LastDiskPoint::InsideListFlush, false},
    {"CloseWhileTheListIsFlushed", LastDiskPoint::InsideListFlush, true},
    {"StopOnceCounted", LastDiskPoint::Counted, false},
    {"CloseOnceCounted", LastDiskPoint::Counted, true},
};

class LastDiskCheck : public SplitOnDisks, public ::testing::WithParamInterface<LastDiskCase> {};

TEST_P(LastDiskCheck, LeavesTheDiskAsTheStatusSays) {
    const LastDiskCase& c = GetParam();
    disks.AddRamDisk("256k");
    disks.AddRamDisk("256k");
    OpenWindows();
    const std::string source = RandomBytes(300'000, 31);
    const std::string path = MakeSource(source);
    struct GateOpenedAtExit {
        ~GateOpenedAtExit() { callgate::Open(); }
    } gate;
    bool acted = false;
    auto act = [&] {
        if (acted) return;
        acted = true;
        if (c.close) Application->BeginShutdown();
        else PressStop();
    };
    BoxScript boxes;
    boxes.Expect(Prompt(1));
    boxes.Expect(Prompt(2, [&] {
        disks.Insert(1);
        // The list is flushed under its temporary name, before it takes its own.
        if (c.point == LastDiskPoint::InsideListFlush) callgate::Arm(callgate::Call::Fsync, "/" + kSourceName + ".shatmp");
    }));
    if (!c.close) boxes.Expect(StopQuestion(IDYES));
    WindowWatch watch;
    watch.onStatus = [&](const std::string& status) {
        if ((c.point == LastDiskPoint::Checking && status == "Disquette 2 : vérification…") ||
            (c.point == LastDiskPoint::Counted && status == "Disquette 2 terminée."))
            act();
    };
    Split(path);
    if (c.point == LastDiskPoint::InsideListFlush) {
        ASSERT_TRUE(WaitUntil([] { return callgate::Holding(); })) << "the list was never flushed";
        act();
        callgate::Open();
    }
    ASSERT_TRUE(WaitUntil([&] { return acted; }));
    if (c.close) {
        ASSERT_TRUE(WaitUntil([] { return !Application->ShuttingDown(); }));
        EXPECT_TRUE(WaitUntil([] { return !WorkerAlive(); }));
    } else {
        ASSERT_TRUE(WaitForEnd());
    }
    EXPECT_TRUE(acted);
    EXPECT_TRUE(boxes.Done());
    const bool counted = c.point == LastDiskPoint::Counted;
    EXPECT_EQ(disks.Files(0), std::vector<std::string>{PieceFileName(1)});
    if (counted) {
        // The whole set: the piece, the count and the list that came with its disk.
        EXPECT_EQ(disks.Files(1), PieceFiles(2, true));
        EXPECT_EQ(CountOn(disks, 1), CountBytes(2));
        ExpectChecksumList(disks, 1, InOrder(2), &source);
    } else if (c.close) {
        // Closing writes no count file: nothing of the set's end stays on disk 2.
        EXPECT_EQ(disks.Files(1), std::vector<std::string>{});
    } else {
        // Stopped: piece 2, never counted, is gone; the count and the list name piece 1 only.
        EXPECT_EQ(disks.Files(1), (std::vector<std::string>{CountFileName(), ListFileName()}));
        EXPECT_EQ(CountOn(disks, 1), CountBytes(1));
        ExpectChecksumList(disks, 1, InOrder(1), nullptr);
    }
    if (!c.close) {
        EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText),
                  counted ? "Découpage terminé. 2 disques utilisés." : StoppedStatus(2, 1, 2));
    }
    if (c.close) ProgramWindows::TearDown();
}

INSTANTIATE_TEST_SUITE_P(Split, LastDiskCheck, ::testing::ValuesIn(kLastDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
