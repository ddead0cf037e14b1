// Message boxes, the format dialog and the shell's "open", from the GUI thread and from
// other threads.
#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>
#include <forms/TestHooks.h>
#include <platform/WinApi.h>

#include "SlowStore.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Each check makes the real call, MessageBoxA, SHFormatDrive or ShellExecuteA, and most run twice
// through RunFrom, once on the GUI thread and once on a worker while the GUI thread keeps its
// event loop going. Since a box or dialog blocks its caller until it is answered, a test arms
// WhenShown before the call; the callback records what is on screen, then dismisses it, and the
// expectations follow once the call has returned. Hooks set through TestHooks.h outlive a single
// call, so the fixtures derive from Hooks, which clears them after each test.
bool OnGui() { return QThread::currentThread() == qApp->thread(); }

// Runs `fn` on the GUI thread, or on another thread while the GUI runs its event loop.
template <class R>
R RunFrom(bool otherThread, const std::function<R()>& fn) {
    // The tests run on the GUI thread, so a direct call covers that side; the callback armed by
    // WhenShown has to run from inside the call.
    if (!otherThread) return fn();
    // The waiting thread polls this flag rather than joining at once: a join would block the GUI
    // thread, which the worker's call needs to show its box or run its hook.
    std::atomic<bool> done{false};
    R value{};
    std::thread t([&] {
        // The result is stored before the flag is raised, so whoever sees done as true also sees
        // the finished value.
        value = fn();
        done = true;
    });
    if (!WaitUntil([&] { return done.load(); })) {
        // The call never came back: nothing sensible can follow.
        std::fprintf(stderr, "call from another thread never returned\n");
        // The worker still holds references to fn, value and done in this frame, and destroying a
        // thread that has not been joined ends the program anyway, so the run stops here with a
        // message.
        std::abort();
    }
    t.join();
    return value;
}

// Gives null when no box shows, which serves both ways: WhenShown looks for a box with it, and the
// tests' last checks use it to see that the box has gone.
QMessageBox* VisibleBox() { return VisibleTopLevel<QMessageBox>(); }

// Buttons as the user sees them, left to right.
std::vector<QAbstractButton*> ButtonsInOrder(QMessageBox* box) {
    // The order of this list need not be the order on screen, so the buttons are copied and sorted
    // by position.
    auto list = box->buttons();
    std::vector<QAbstractButton*> buttons(list.begin(), list.end());
    std::sort(buttons.begin(), buttons.end(), [box](QAbstractButton* a, QAbstractButton* b) {
        // Buttons may sit inside a nested container, so their own x would be relative to that;
        // mapping each origin into the box gives positions that can be compared.
        return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x();
    });
    return buttons;
}

// Clicks the button; a missing one is a failure, and the box is taken away so the
// call returns.
void Click(QMessageBox* box, const QString& text) {
    // The text is matched whole, mnemonic mark included: "&Non" finds the button, "Non" does not.
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text) {
            b->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    // Without this the box would stay open and the MessageBoxA call under test would wait on it.
    // The failure is already recorded, so the value passed here matters little.
    box->done(0);
}

// Sends the press and release straight to the widget, without going through the window system, so
// the result does not depend on which window has the focus. For a letter the caller also passes
// the text the key would type, as "n" with Key_N.
void SendKey(QWidget* w, int key, const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &release);
}

// Suffix for the names of parameterized tests. The same case runs on both sides, and GoogleTest
// wants unique names made of letters and digits: "Ok" becomes "OkFromGuiThread" and
// "OkFromWorker".
std::string Side(bool otherThread) { return otherThread ? "FromWorker" : "FromGuiThread"; }

class Hooks : public ::testing::Test {
protected:
    // The hooks capture locals of the test body by reference, so one left in place would reach
    // into a dead frame at the next call. Fixtures that override TearDown must call this one too.
    void TearDown() override {
        SetMessageBoxHook(nullptr);
        SetFormatHook(nullptr);
        SetShellHook(nullptr);
    }
};

// ---------------------------------------------------------------- real boxes

struct BoxCase {
    const char* name;
    UINT type;
    std::vector<QString> buttons;   // left to right
    QMessageBox::Icon icon;
    // Text of the button expected to be the default; press below is the one the test clicks.
    // Several cases make them differ, so that returning the default whatever was clicked would
    // fail: YesNoWarning defaults to "&Oui", clicks "&Non" and expects IDNO.
    QString defaultButton;
    QString press;
    int expected;
};
// GoogleTest finds this by argument lookup and prints the case by its name in failure messages,
// rather than as raw bytes.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

// MB_DEFBUTTON2 and MB_DEFBUTTON3 count from the left: with Oui, Non, Annuler, the third is
// "Annuler". The last case asks for a third button where there are two, and expects the default to
// fall back to the first, "OK".
const std::vector<BoxCase> kBoxCases{
    {"Ok", MB_OK, {"OK"}, QMessageBox::NoIcon, "OK", "OK", IDOK},
    {"OkCancelQuestionDefault2", MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2, {"OK", "Annuler"},
     QMessageBox::Question, "Annuler", "Annuler", IDCANCEL},
    {"YesNoWarning", MB_YESNO | MB_ICONWARNING, {"&Oui", "&Non"}, QMessageBox::Warning, "&Oui", "&Non", IDNO},
    {"YesNoCancelStopDefault3", MB_YESNOCANCEL | MB_ICONSTOP | MB_DEFBUTTON3, {"&Oui", "&Non", "Annuler"},
     QMessageBox::Critical, "Annuler", "&Oui", IDYES},
    {"RetryCancelInformation", MB_RETRYCANCEL | MB_ICONINFORMATION | MB_TASKMODAL, {"&Réessayer", "Annuler"},
     QMessageBox::Information, "&Réessayer", "&Réessayer", IDRETRY},
    {"AbortRetryIgnoreDefault2", MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, {"&Abandonner", "&Réessayer", "&Ignorer"},
     QMessageBox::NoIcon, "&Réessayer", "&Ignorer", IDIGNORE},
    {"DefaultBeyondTheButtonsIsTheFirst", MB_OKCANCEL | MB_DEFBUTTON3, {"OK", "Annuler"}, QMessageBox::NoIcon, "OK",
     "OK", IDOK},
};

class BoxTest : public Hooks, public ::testing::WithParamInterface<std::tuple<BoxCase, bool>> {};

// Takes a snapshot of the box while it is up and compares it after the call. The checks wait until
// then because the box may no longer exist, and because a failed check inside the callback must
// not keep it from clicking.
TEST_P(BoxTest, ShowsFrenchButtonsIconDefaultAndReturnsThePressedButton) {
    const auto& [c, fromWorker] = GetParam();
    // The line break and the tags must come through untouched: the text is compared whole and the
    // format must be PlainText, so that <b> is shown as typed and not rendered as bold.
    const QString text = QString::fromUtf8("Ligne 1\nLigne 2 : <b>pas de mise en forme</b>");
    struct Seen {
        bool shown = false;
        std::vector<QString> buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString defaultButton, title, text;
        Qt::TextFormat format = Qt::AutoText;
        Qt::WindowModality modality = Qt::NonModal;
        bool modalWidgetActive = false;
    } seen;
    WhenShown(VisibleBox, [&](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        seen.shown = true;
        for (auto* b : ButtonsInOrder(box)) seen.buttons.push_back(b->text());
        seen.icon = box->icon();
        // A box may have no default button; the empty string then fails the comparison instead of
        // a null pointer being followed.
        seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.format = box->textFormat();
        seen.modality = box->windowModality();
        seen.modalWidgetActive = QApplication::activeModalWidget() == box;
        // Comes last, since the click closes the box and what was to be read from it must have
        // been read by then.
        Click(box, c.press);
    });
    const int answer = RunFrom<int>(fromWorker, [&] {
        return MessageBoxA(nullptr, text.toUtf8().constData(), "Découpage", c.type);
    });
    // An assertion that stops the test: if the callback never ran, the fields below still hold
    // their initial values and would only add misleading failures.
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.buttons, c.buttons);
    EXPECT_EQ(seen.icon, c.icon);
    EXPECT_EQ(seen.defaultButton, c.defaultButton);
    EXPECT_EQ(seen.title, QString::fromUtf8("Découpage"));
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.format, Qt::PlainText);
    // A worker's box leaves the windows usable; the GUI thread's box is modal.
    EXPECT_EQ(seen.modality, fromWorker ? Qt::NonModal : Qt::ApplicationModal);
    EXPECT_EQ(seen.modalWidgetActive, !fromWorker);
    EXPECT_EQ(answer, c.expected);
    // Waits for the box to leave the screen, so that the next test's VisibleBox cannot pick up
    // this one.
    EXPECT_TRUE(WaitUntil([] { return VisibleBox() == nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(Flags, BoxTest, ::testing::Combine(::testing::ValuesIn(kBoxCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + Side(std::get<1>(info.param));
                         });

// Keyboard and window manager: Escape answers where Windows lets it (a Cancel button, or
// OK alone) and No to a yes/no question, so that Escape never confirms; closing the window
// answers as Escape does.
struct KeyCase {
    const char* name;
    UINT type;
    int key;                 // 0: the window is closed
    QString keyText;
    // True for the abort/retry/ignore cases, which have no Cancel button for Escape or the close
    // box to stand for. The box then needs thenPress to be answered, or the call would not return.
    bool staysOpen;
    QString thenPress;       // for a box that stayed open
    int expected;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// In EscapeOnAbortRetryIgnore, Escape leaves the box open, then the click on "&Abandonner" gives
// IDABORT. In ReturnOnYesNoDefault2, Return presses the default button, here the second, so the
// answer is IDNO and not IDYES.
const std::vector<KeyCase> kKeyCases{
    {"EscapeOnOk", MB_OK, Qt::Key_Escape, {}, false, {}, IDOK},
    {"EscapeOnOkCancel", MB_OKCANCEL, Qt::Key_Escape, {}, false, {}, IDCANCEL},
    {"EscapeOnYesNoCancel", MB_YESNOCANCEL, Qt::Key_Escape, {}, false, {}, IDCANCEL},
    {"EscapeOnRetryCancel", MB_RETRYCANCEL, Qt::Key_Escape, {}, false, {}, IDCANCEL},
    {"EscapeOnYesNo", MB_YESNO, Qt::Key_Escape, {}, false, {}, IDNO},
    {"EscapeOnAbortRetryIgnore", MB_ABORTRETRYIGNORE, Qt::Key_Escape, {}, true, "&Abandonner", IDABORT},
    {"LetterNOnYesNo", MB_YESNO, Qt::Key_N, "n", false, {}, IDNO},
    {"LetterIOnAbortRetryIgnore", MB_ABORTRETRYIGNORE, Qt::Key_I, "i", false, {}, IDIGNORE},
    {"ReturnOnYesNoDefault2", MB_YESNO | MB_DEFBUTTON2, Qt::Key_Return, {}, false, {}, IDNO},
    {"ReturnOnYesNoCancelDefault3", MB_YESNOCANCEL | MB_DEFBUTTON3, Qt::Key_Return, {}, false, {}, IDCANCEL},
    {"CloseOk", MB_OK, 0, {}, false, {}, IDOK},
    {"CloseOkCancel", MB_OKCANCEL, 0, {}, false, {}, IDCANCEL},
    {"CloseYesNo", MB_YESNO, 0, {}, false, {}, IDNO},
    {"CloseYesNoCancel", MB_YESNOCANCEL, 0, {}, false, {}, IDCANCEL},
    {"CloseAbortRetryIgnore", MB_ABORTRETRYIGNORE, 0, {}, true, "&Réessayer", IDRETRY},
};

class BoxKeyTest : public Hooks, public ::testing::WithParamInterface<std::tuple<KeyCase, bool>> {};

// Sends one key or a close request to the box, notes whether it is still visible right after, and
// clicks a button only where the case expects it to have stayed open. A box that wrongly stays
// open is not rescued by a click.
TEST_P(BoxKeyTest, AnswersAsWindowsDoes) {
    const auto& [c, fromWorker] = GetParam();
    bool shown = false;
    std::optional<bool> openAfterKey;
    WhenShown(VisibleBox, [&, c = c](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        shown = true;
        if (c.key) SendKey(box, c.key, c.keyText);
        else box->close();
        // Read at once, before the fallback click below, which would close the box and hide
        // whether the key itself had done so.
        openAfterKey = box->isVisible();
        if (c.staysOpen && box->isVisible()) Click(box, c.thenPress);
    });
    const int answer = RunFrom<int>(fromWorker, [&] { return MessageBoxA(nullptr, "Continuer ?", "Découpage", c.type); });
    ASSERT_TRUE(shown);
    // A letter clicks its button after a short animation: the box may still show.
    if (c.keyText.isEmpty()) {
        EXPECT_EQ(openAfterKey, c.staysOpen);
    }
    EXPECT_EQ(answer, c.expected);
    EXPECT_TRUE(WaitUntil([] { return VisibleBox() == nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(Keys, BoxKeyTest, ::testing::Combine(::testing::ValuesIn(kKeyCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + Side(std::get<1>(info.param));
                         });

// The owner passed is the address of a plain int, so the call must find out that it is no form
// without using it as one. A null caption becomes "Erreur" and a null text an empty string.
TEST_F(Hooks, OwnerThatIsNoFormGivesAParentlessBoxAndMissingTextsHaveDefaults) {
    int notAForm = 0;
    // A marker that is not null and is never followed: the later check for null can pass only if
    // the callback ran and replaced it.
    QWidget* parent = reinterpret_cast<QWidget*>(1);
    QString title, text;
    WhenShown(VisibleBox, [&](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        parent = box->parentWidget();
        title = box->windowTitle();
        text = box->text();
        Click(box, "OK");
    });
    EXPECT_EQ(MessageBoxA(reinterpret_cast<HWND>(&notAForm), nullptr, nullptr, MB_OK), IDOK);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(title, "Erreur");
    EXPECT_EQ(text, "");
}

// ---------------------------------------------------------------- message box hook

class MessageBoxHookTest : public Hooks, public ::testing::WithParamInterface<bool> {};

// A hook that returns a value takes the place of the box: its IDNO comes back to the caller, on
// either thread, and no box is visible afterwards. The request must carry the arguments unchanged,
// and say which side the call came from.
TEST_P(MessageBoxHookTest, RunsOnTheGuiThreadAndItsAnswerIsReturned) {
    const bool fromWorker = GetParam();
    std::vector<MessageBoxRequest> requests;
    bool ranOnGui = false;
    SetMessageBoxHook([&](const MessageBoxRequest& r) -> std::optional<int> {
        // No lock is needed around the list: the hook is expected on the GUI thread, the one that
        // reads the list once the call has returned.
        requests.push_back(r);
        ranOnGui = OnGui();
        return IDNO;
    });
    int ownerTag = 0;
    const HWND owner = reinterpret_cast<HWND>(&ownerTag);
    const int answer = RunFrom<int>(fromWorker, [&] {
        return MessageBoxA(owner, "Le disque est plein.", "Découpage", MB_YESNO | MB_ICONWARNING);
    });
    EXPECT_EQ(answer, IDNO);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(ranOnGui);
    EXPECT_EQ(requests[0].fromWorker, fromWorker);
    EXPECT_EQ(requests[0].owner, owner);
    EXPECT_EQ(requests[0].text, "Le disque est plein.");
    EXPECT_EQ(requests[0].caption, "Découpage");
    EXPECT_EQ(requests[0].type, MB_YESNO | MB_ICONWARNING);
    EXPECT_EQ(VisibleBox(), nullptr);
}

// An empty optional means the hook leaves the answer to the user. It must be asked exactly once,
// then the real box appears and its "Annuler" button decides the result.
TEST_P(MessageBoxHookTest, DecliningHookLetsTheRealBoxShow) {
    int calls = 0;
    SetMessageBoxHook([&](const MessageBoxRequest&) -> std::optional<int> {
        ++calls;
        return std::nullopt;
    });
    bool shown = false;
    WhenShown(VisibleBox, [&](QWidget* w) {
        shown = true;
        Click(static_cast<QMessageBox*>(w), "Annuler");
    });
    const int answer = RunFrom<int>(GetParam(), [] { return MessageBoxA(nullptr, "Texte", "Titre", MB_OKCANCEL); });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(shown);
    EXPECT_EQ(answer, IDCANCEL);
}

INSTANTIATE_TEST_SUITE_P(Sides, MessageBoxHookTest, ::testing::Bool(),
                         [](const auto& info) { return Side(info.param); });

// ---------------------------------------------------------------- format dialog

// What may be formatted is tested in platform_media.cpp; here, the dialog of a drive
// that cannot be formatted.

enum class Dismiss { Ok, Escape, Close };

struct FormatDialogCase {
    const char* name;
    // Counted from zero for a: as SHFormatDrive takes it, so 2 is c: and 25 is z:.
    UINT drive;
    const char* reasonPattern;   // %1: the temporary directory
    Dismiss dismiss;
    DWORD expected;
};
void PrintTo(const FormatDialogCase& c, std::ostream* os) { *os << c.name; }

class FormatDialogTest : public Hooks, public ::testing::WithParamInterface<std::tuple<FormatDialogCase, bool>> {
protected:
    // Maps a: and c: to two folders of a temporary directory and leaves the other letters out,
    // which gives both kinds of refusal: a drive that is a folder (0 and 2) and a drive that does
    // not exist (1 and 25).
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath("disquette"));
        ASSERT_TRUE(QDir(dir_.path()).mkpath("disque"));
        const QString drives = QString("a=%1/disquette;c=%1/disque").arg(dir_.path());
        setenv("MORCELOR_DRIVES", drives.toUtf8().constData(), 1);
    }
    void TearDown() override {
        // The variable belongs to the whole process and names a directory that is deleted along
        // with the fixture, so it must go before other tests look up drives.
        unsetenv("MORCELOR_DRIVES");
        Hooks::TearDown();
    }
    QTemporaryDir dir_;
};

// The way the dialog is closed decides the answer: its OK button gives SHFMT_NOFORMAT, while
// Escape and the close box give SHFMT_CANCEL. The texts are read from labels found by object name,
// so renaming these in the dialog breaks this test.
TEST_P(FormatDialogTest, ExplainsAndAnswersByHowItWasClosed) {
    const auto& [c, fromWorker] = GetParam();
    struct Seen {
        bool shown = false;
        QString title, drive, erase, reason;
        Qt::WindowModality modality = Qt::NonModal;
    } seen;
    const auto find = [] { return static_cast<QWidget*>(VisibleTopLevel<QDialog>("FormatDriveDialog")); };
    WhenShown(find, [&, dismiss = c.dismiss](QWidget* w) {
        auto* dialog = static_cast<QDialog*>(w);
        seen.shown = true;
        seen.title = dialog->windowTitle();
        const auto label = [&](const char* name) {
            auto* l = dialog->findChild<QLabel*>(name);
            // A missing label reads as an empty text, so the expectations below fail with a
            // message and the dialog still gets dismissed.
            return l ? l->text() : QString();
        };
        seen.drive = label("drive");
        seen.erase = label("erase");
        seen.reason = label("reason");
        seen.modality = dialog->windowModality();
        switch (dismiss) {
        case Dismiss::Ok: {
            auto* box = dialog->findChild<QDialogButtonBox*>();
            auto buttons = box ? box->buttons() : QList<QAbstractButton*>{};
            if (buttons.size() == 1 && buttons[0]->text() == "OK") buttons[0]->click();
            else {
                ADD_FAILURE() << "the dialog should have one OK button";
                // Closes a dialog that lacks the expected button, so that SHFormatDrive returns
                // and the failure is reported instead of the test hanging.
                dialog->reject();
            }
            break;
        }
        case Dismiss::Escape: SendKey(dialog, Qt::Key_Escape); break;
        case Dismiss::Close: dialog->close(); break;
        }
    });
    const DWORD answer =
        RunFrom<DWORD>(fromWorker, [&, drive = c.drive] { return SHFormatDrive(nullptr, drive, SHFMT_ID_DEFAULT, 0); });
    ASSERT_TRUE(seen.shown);
    // Drive 0 gives "a:", and 25 gives "z:".
    const QString letter = QString(QChar('a' + c.drive)) + ":";
    EXPECT_EQ(seen.title, QString::fromUtf8("Formater l'unité ") + letter);
    EXPECT_TRUE(seen.drive.contains(letter)) << seen.drive.toStdString();
    EXPECT_TRUE(seen.erase.contains(QString::fromUtf8("effacerait"))) << seen.erase.toStdString();
    // Puts the temporary directory in place of %1. The reasons for missing drives have no %1 and
    // stay as they are.
    EXPECT_EQ(seen.reason, QString::fromUtf8(c.reasonPattern).arg(dir_.path()));
    EXPECT_EQ(seen.modality, fromWorker ? Qt::NonModal : Qt::ApplicationModal);
    EXPECT_EQ(answer, c.expected);
    EXPECT_TRUE(WaitUntil([&] { return find() == nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDialogTest,
    ::testing::Combine(
        ::testing::Values(
            FormatDialogCase{"MappedDriveOk", 0,
                             "L'unité a: (%1/disquette) est un dossier, pas un disque : elle ne peut pas être formatée.",
                             Dismiss::Ok, SHFMT_NOFORMAT},
            FormatDialogCase{"MappedDriveEscape", 2,
                             "L'unité c: (%1/disque) est un dossier, pas un disque : elle ne peut pas être formatée.",
                             Dismiss::Escape, SHFMT_CANCEL},
            FormatDialogCase{"MissingDriveOk", 1, "L'unité b: n'existe pas.", Dismiss::Ok, SHFMT_NOFORMAT},
            FormatDialogCase{"MissingDriveClosed", 25, "L'unité z: n'existe pas.", Dismiss::Close, SHFMT_CANCEL}),
        ::testing::Bool()),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + Side(std::get<1>(info.param)); });

class FormatHookTest : public Hooks, public ::testing::WithParamInterface<bool> {};

// The hook's 0 must come back as the answer and no dialog may be left on screen. This fixture maps
// no drives: the request for drive 1 reaches the hook with its owner, format id and options as
// given.
TEST_P(FormatHookTest, SeesTheRequestOnTheGuiThreadAndNoDialogShows) {
    std::vector<FormatRequest> requests;
    bool ranOnGui = false;
    SetFormatHook([&](const FormatRequest& r) -> std::optional<DWORD> {
        requests.push_back(r);
        ranOnGui = OnGui();
        return 0;   // the drive's format id
    });
    int ownerTag = 0;
    const HWND owner = reinterpret_cast<HWND>(&ownerTag);
    const DWORD answer = RunFrom<DWORD>(GetParam(), [&] { return SHFormatDrive(owner, 1, SHFMT_ID_DEFAULT, SHFMT_OPT_FULL); });
    EXPECT_EQ(answer, 0u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(ranOnGui);
    EXPECT_EQ(requests[0].owner, owner);
    EXPECT_EQ(requests[0].drive, 1u);
    EXPECT_EQ(requests[0].fmtID, SHFMT_ID_DEFAULT);
    EXPECT_EQ(requests[0].options, SHFMT_OPT_FULL);
    EXPECT_EQ(VisibleTopLevel<QDialog>(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sides, FormatHookTest, ::testing::Bool(), [](const auto& info) { return Side(info.param); });

// ---------------------------------------------------------------- shell

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Addresses received, in order of arrival; tests clear the list between calls so that each
    // check concerns one call.
    std::vector<QUrl> urls;
    // Once an address arrives on another thread this stays false, whatever comes after.
    bool allOnGui = true;
public slots:
    // QDesktopServices calls this by the name "open" given in ShellTest::SetUp, so it must remain
    // a slot with that name and a single QUrl parameter.
    void open(const QUrl& url) {
        urls.push_back(url);
        allOnGui = allOnGui && OnGui();
    }
};

class ShellTest : public Hooks {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Takes over the three schemes the tests use, so that no browser, mail program or viewer
        // starts on the machine running them.
        for (const char* scheme : {"mailto", "https", "file"}) QDesktopServices::setUrlHandler(scheme, &catcher_, "open");
        // An empty file is enough: the tests need the document to exist, and do not look at its
        // content.
        QFile f(dir_.filePath("aide.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    void TearDown() override {
        // Must happen before catcher_ is destroyed with the fixture, as the handlers refer to it.
        for (const char* scheme : {"mailto", "https", "file"}) QDesktopServices::unsetUrlHandler(scheme);
        Hooks::TearDown();
    }
    // ShellExecuteA returns its result code dressed up as a handle; going through intptr_t turns
    // it back into a number without losing bits on the way.
    static int Code(HINSTANCE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
    std::string Path(const char* name) const { return dir_.filePath(name).toStdString(); }
    QTemporaryDir dir_;
    UrlCatcher catcher_;
};

// Checks both the code returned and the address handed to the desktop. Success is 42 with exactly
// one address; a missing or empty file name gives 2, an operation other than open gives 31, and in
// those cases nothing may reach the handler.
TEST_F(ShellTest, OpensAddressesAndDocumentsWithTheDesktopHandler) {
    const std::string mail = "mailto:morcelor@example.org?subject=Découpage";
    const std::string web = "https://morcelor.example.org/aide.html";
    const std::string doc = Path("aide.txt");
    struct Case {
        const char* name;
        const char* operation;
        std::string file;
        std::string dir;
        int expected;
        // Empty when nothing must be opened. For PathInDirectory it is the full path: "aide.txt"
        // is to be resolved against the directory argument, not the current one.
        std::optional<QUrl> url;
    };
    const std::vector<Case> cases{
        {"MailAddress", "open", mail, "", 42, QUrl(QString::fromStdString(mail))},
        {"WebAddress", "open", web, "", 42, QUrl(QString::fromStdString(web))},
        {"NoOperationMeansOpen", nullptr, web, "", 42, QUrl(QString::fromStdString(web))},
        {"OperationInCapitals", "OPEN", web, "", 42, QUrl(QString::fromStdString(web))},
        {"AbsolutePath", "open", doc, "", 42, QUrl::fromLocalFile(QString::fromStdString(doc))},
        {"PathInDirectory", "open", "aide.txt", dir_.path().toStdString(), 42,
         QUrl::fromLocalFile(QString::fromStdString(doc))},
        {"FileUrl", "open", QUrl::fromLocalFile(QString::fromStdString(doc)).toString().toStdString(), "", 42,
         QUrl::fromLocalFile(QString::fromStdString(doc))},
        {"MissingFile", "open", Path("absent.txt"), "", 2, std::nullopt},
        {"NoFile", "open", "", "", 2, std::nullopt},
        {"OtherOperation", "print", doc, "", 31, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catcher_.urls.clear();
        const int result = Code(ShellExecuteA(nullptr, c.operation, c.file.c_str(), "", c.dir.c_str(), SW_SHOWNORMAL));
        EXPECT_EQ(result, c.expected);
        if (c.url) EXPECT_EQ(catcher_.urls, std::vector<QUrl>{*c.url});
        else EXPECT_TRUE(catcher_.urls.empty());
    }
}

// A document is looked for off the GUI thread: its folder may be on a store that takes
// its time (or a medium to mount); the window goes on meanwhile.
TEST_F(ShellTest, ADocumentOnASlowStoreIsLookedForWhileTheWindowGoesOn) {
    SlowStore store("1500");
    // Skips, giving the store's own reason, where it cannot be set up.
    if (!store.Missing().empty()) GTEST_SKIP() << store.Missing();
    bool ticked = false;
    // The call below is made on the GUI thread itself, so this timer can fire before the check
    // only if ShellExecuteA keeps events running while it looks for the file.
    QTimer::singleShot(100, [&] { ticked = true; });
    const int result = Code(ShellExecuteA(nullptr, "open", store.File().c_str(), "", "", SW_SHOWNORMAL));
    EXPECT_TRUE(ticked) << "the GUI thread waited on the store";
    EXPECT_EQ(result, 42);
    EXPECT_EQ(catcher_.urls, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(store.File()))});
}

class ShellHookTest : public ShellTest, public ::testing::WithParamInterface<bool> {};

// Makes the same call twice, changing only the hook's reply. With no reply the hook just watches:
// the address still reaches the catcher and the result is 42. With 33 the hook's answer is
// returned and nothing is opened.
TEST_P(ShellHookTest, SeesEveryArgumentOnTheGuiThreadAndMayAnswerInstead) {
    struct Call {
        HWND owner;
        std::string operation, file, params, dir;
        int showCmd;
        bool onGui;
    };
    std::vector<Call> calls;
    // Captured by reference, so setting it later changes what the installed hook answers.
    std::optional<int> reply;
    SetShellHook([&](HWND owner, const std::string& op, const std::string& file, const std::string& params,
                     const std::string& dir, int showCmd) -> std::optional<int> {
        calls.push_back({owner, op, file, params, dir, showCmd, OnGui()});
        return reply;
    });
    int ownerTag = 0;
    const HWND owner = reinterpret_cast<HWND>(&ownerTag);
    const char* web = "https://morcelor.example.org/";
    const auto call = [&] {
        return Code(ShellExecuteA(owner, "open", web, "-x", "/tmp", SW_SHOWMAXIMIZED));
    };

    EXPECT_EQ(RunFrom<int>(GetParam(), call), 42);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].owner, owner);
    EXPECT_EQ(calls[0].operation, "open");
    EXPECT_EQ(calls[0].file, web);
    EXPECT_EQ(calls[0].params, "-x");
    EXPECT_EQ(calls[0].dir, "/tmp");
    EXPECT_EQ(calls[0].showCmd, SW_SHOWMAXIMIZED);
    EXPECT_TRUE(calls[0].onGui);
    EXPECT_EQ(catcher_.urls, std::vector<QUrl>{QUrl(web)});
    EXPECT_TRUE(catcher_.allOnGui);

    reply = 33;
    // Removes the address caught by the first call, so that an empty list below speaks for the
    // second alone.
    catcher_.urls.clear();
    EXPECT_EQ(RunFrom<int>(GetParam(), call), 33);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(catcher_.urls.empty());
}

INSTANTIATE_TEST_SUITE_P(Sides, ShellHookTest, ::testing::Bool(), [](const auto& info) { return Side(info.param); });

}  // namespace

#include "platform_messagebox.moc"

using namespace storage;
