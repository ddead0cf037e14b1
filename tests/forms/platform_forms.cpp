// Reading form resources: values, components, handlers, and errors that name file and line.
#include "TestSupport.h"

#include <forms/SystemEnd.h>
#include <forms/TestHooks.h>
#include <platform/FormResource.h>
#include <platform/Forms.h>
#include <platform/WinApi.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace {

class TSampleForm : public TForm {
public:
    TButton* Go = nullptr;
    TEdit* Name = nullptr;
    int created = 0;
    int clicks = 0;
    explicit TSampleForm(TComponent* owner) : TForm(owner) { InitFromResource("TSAMPLEFORM"); }
    void FormCreate(TObject*) { ++created; }
    void GoClick(TObject*) { ++clicks; }

protected:
    void DeclareBindings(FormBindings& b) override {
        b.field("Go", Go);
        b.field("Name", Name);
        b.handler("FormCreate", this, &TSampleForm::FormCreate);
        b.handler("GoClick", this, &TSampleForm::GoClick);
    }
};

// A form that binds one button and one click handler to whatever resource it is given.
class TProbeForm : public TForm {
public:
    TButton* Go = nullptr;
    TProbeForm(TComponent* owner, const std::string& resource) : TForm(owner) { InitFromResource(resource); }
    void GoClick(TObject*) {}

protected:
    void DeclareBindings(FormBindings& b) override { b.handler("GoClick", this, &TProbeForm::GoClick); }
};

TEST(FormResource, BuildsTheFormFromItsResource) {
    TSampleForm form(nullptr);
    EXPECT_EQ(AnsiString(form.Caption), "Essai été suite");
    EXPECT_EQ(form.ClientWidth(), 200);
    EXPECT_EQ(form.BorderStyle, bsSingle);
    ASSERT_NE(form.Go, nullptr);
    ASSERT_NE(form.Name, nullptr);
    EXPECT_EQ(AnsiString(form.Go->Caption), "&Aller l'essai");
    EXPECT_EQ(form.Go->Left(), 10);
    EXPECT_TRUE(form.Go->Default());
    EXPECT_EQ(form.created, 1);
    form.Go->Click();
    EXPECT_EQ(form.clicks, 1);
    EXPECT_EQ(form.DefaultButton(), form.Go);
}

// Screen readers name a control after the label that describes it: the one that says so
// (FocusControl), else one just above it or just before it; without a label, after what
// the control is.
TEST(FormResource, ControlsTakeTheirNamesFromTheirLabels) {
    TProbeForm form(nullptr, "TLABELSFORM");
    const std::pair<const char*, const char*> names[] = {
        {"Named", "Nom du fichier"},          // label above; no letter mark, no " :"
        {"Sized", "Taille"},                  // label before it on its line
        {"Remote", "Commentaire & note"},     // named by FocusControl, far from it
        {"Unnamed", ""},                      // no label near enough
        {"Bar", "Progression"},
        {"Status", "État"},
        {"Go", "Aller"},                      // a button keeps its caption
    };
    for (const auto& [component, name] : names) {
        SCOPED_TRACE(component);
        auto* control = dynamic_cast<TControl*>(form.FindComponent(component));
        ASSERT_NE(control, nullptr);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control->Widget());
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), name);
    }
}

TEST(FormResource, ErrorsNameTheFileAndLine) {
    struct Case { const char* resource; const char* file; int line; const char* words; };
    const Case cases[] = {
        {"TBADCLASSFORM", "UnknownClass.dfm", 4, "TWidgetThatIsNot"},
        {"TBADPROPERTYFORM", "UnknownProperty.dfm", 6, "Colour"},
        {"TBADHANDLERFORM", "UnknownHandler.dfm", 5, "NobodyHandlesThis"},
        // A handler the form declares and its resource never names.
        {"TUNUSEDHANDLERFORM", "UnusedHandler.dfm", 1, "GoClick"},
        {"TNOSUCHFORM", "TNOSUCHFORM", 0, "introuvable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        try {
            TProbeForm form(nullptr, c.resource);
            ADD_FAILURE() << "no error";
        } catch (const FormResourceError& e) {
            EXPECT_EQ(e.file, c.file);
            EXPECT_EQ(e.line, c.line);
            EXPECT_NE(e.Message.find(c.words), std::string::npos) << e.Message;
            EXPECT_NE(e.Message.find(std::string(c.file) + ":" + std::to_string(c.line)), std::string::npos);
        }
    }
}

TEST(FormResource, ParserRejectsBrokenText) {
    struct Case { const char* text; int line; };
    const Case cases[] = {
        {"object A: TA\n  Caption = 'pas fini\nend\n", 2},
        {"object A: TA\n  Left = \nend\n", 3},
        {"object A: TA\n  Left = 1\n", 2},
        {"objet A: TA\nend\n", 1},
        {"object A: TA\n  Style = [fsBold,\nend\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseFormResource(c.text, "essai.dfm");
            ADD_FAILURE() << "accepted";
        } catch (const FormResourceError& e) {
            EXPECT_EQ(e.file, "essai.dfm");
            EXPECT_EQ(e.line, c.line);
        }
    }
}

TEST(FormResource, ParsesEveryKindOfValue) {
    ResObject root = ParseFormResource(
        "object F: TF\n"
        "  Int = -11\n"
        "  Text = 'l''a'#233'b' +\n    'c'\n"
        "  Ident = poScreenCenter\n"
        "  Dotted.Name = True\n"
        "  Set = [biSystemMenu, biMinimize]\n"
        "  Empty = []\n"
        "  object C: TC\n  end\n"
        "end\n",
        "valeurs.dfm");
    ASSERT_EQ(root.properties.size(), 6u);
    EXPECT_EQ(root.properties[0].value.integer, -11);
    EXPECT_EQ(root.properties[1].value.text, "l'aébc");
    EXPECT_EQ(root.properties[2].value.kind, ResValue::Identifier);
    EXPECT_EQ(root.properties[3].name, "Dotted.Name");
    EXPECT_TRUE(root.properties[3].value.boolean);
    EXPECT_EQ(root.properties[4].value.items, (std::vector<std::string>{"biSystemMenu", "biMinimize"}));
    EXPECT_TRUE(root.properties[5].value.items.empty());
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].className, "TC");
    EXPECT_EQ(root.children[0].line, 9);
}

}  // namespace

namespace {

// The program's end waits for the window's clean-up, but never for good: past its
// patience the user is asked whether to quit anyway, the box going by itself once the
// clean-up ends; the end asked by the system asks nothing and has its limit. Each case
// runs on an application object of its own.
constexpr int kPatienceMs = 300;

class EndOfRun : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Application;
        Application = app_ = new TApplication;
        app_->Title = "Essai";
        app_->CreateForm(form_);
        app_->ShutdownPatienceMs = kPatienceMs;
        app_->OnShutdown = [](TObject*) {};
        form_->Show();
    }
    void TearDown() override {
        SetMessageBoxHook({});
        Application = saved_;
        delete form_;
        delete app_;
    }
    // Ends the clean-up `ms` from now.
    void EndCleanUpIn(int ms) {
        QTimer::singleShot(ms, [app = app_] { app->EndShutdown(); });
    }

    TApplication* saved_ = nullptr;
    TApplication* app_ = nullptr;
    TSampleForm* form_ = nullptr;
};

struct EndCase {
    const char* name;
    int endsAfterMs;      // the clean-up's end, from the start; -1: only after the first answer
    bool bySystem;        // the system asked for the end before it began
    const char* says;     // what OnShutdownStalled says
    int answer;           // to each question
    bool cleanedUp;       // EndRun's result
    int questions;
};
std::ostream& operator<<(std::ostream& out, const EndCase& c) { return out << c.name; }

const EndCase kEndCases[] = {
    {"ACleanUpWithinThePatienceAsksNothing", 100, false, "Le disque ne répond pas.", IDYES, true, 0},
    {"NonWaitsForTheCleanUp", -1, false, "Le disque ne répond pas.", IDNO, true, 1},
    {"OuiQuitsAtOnceTheWindowsHidden", -1, false, "Le disque ne répond pas.", IDYES, false, 1},
    {"NothingToSayWaitsOn", 3 * kPatienceMs, false, "", IDYES, true, 0},
    {"TheSystemsEndAsksNothingAndStopsAtItsLimit", -1, true, "Le disque ne répond pas.", IDYES, false, 0},
};

class EndOfRunCases : public EndOfRun, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfRunCases, WaitsAsLongAsItShould) {
    const EndCase& c = GetParam();
    constexpr int kLimitMs = 1000;
    app_->ShutdownLimitMs = kLimitMs;
    int questions = 0;
    std::string asked;
    app_->OnShutdownStalled = [&c] { return AnsiString(c.says); };
    SetMessageBoxHook([&](const MessageBoxRequest& r) -> std::optional<int> {
        ++questions;
        asked = r.caption + "|" + r.text;
        EXPECT_EQ(r.type, UINT(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
        if (c.endsAfterMs < 0 && c.answer == IDNO) EndCleanUpIn(50);
        return c.answer;
    });
    if (c.endsAfterMs >= 0) EndCleanUpIn(c.endsAfterMs);
    if (c.bySystem) app_->EndBySystem(SIGTERM);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(app_->EndRun(), c.cleanedUp);
    EXPECT_EQ(questions, c.questions);
    if (questions > 0) {
        EXPECT_EQ(asked, "Essai|" + std::string(c.says));
    }
    EXPECT_EQ(app_->Abandoned(), !c.cleanedUp);
    EXPECT_FALSE(form_->Showing());
    if (c.bySystem) {
        EXPECT_GE(took.elapsed(), kLimitMs);
        EXPECT_LT(took.elapsed(), kLimitMs + 2000);
    } else if (!c.cleanedUp) {
        EXPECT_LT(took.elapsed(), kPatienceMs + 2000);
    }
    if (!c.cleanedUp) app_->EndShutdown();
}

INSTANTIATE_TEST_SUITE_P(Forms, EndOfRunCases, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The real box, unanswered: it goes once the clean-up has ended.
TEST_F(EndOfRun, TheQuestionGoesByItselfOnceTheCleanUpEnds) {
    app_->OnShutdownStalled = [] { return AnsiString("Le disque ne répond pas."); };
    bool shown = false;
    QTimer::singleShot(2 * kPatienceMs, [&shown] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) && w->isVisible() && w->isEnabled()) shown = true;
    });
    EndCleanUpIn(3 * kPatienceMs);
    EXPECT_TRUE(app_->EndRun());
    EXPECT_TRUE(shown);
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());
}

// SIGTERM, SIGHUP and SIGINT reach the application in its event loop and close the main
// form, as its close box does; a signal that whoever started the program ignored (nohup)
// stays ignored.
struct SignalCase {
    const char* name;
    int signal;
    bool ignoredBefore;
};
std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }

const SignalCase kSignalCases[] = {
    {"Term", SIGTERM, false},
    {"Hup", SIGHUP, false},
    {"Int", SIGINT, false},
    {"HupUnderNohup", SIGHUP, true},
};

class EndSignals : public EndOfRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EndSignals, CloseTheMainFormAsItsCloseBoxDoes) {
    const SignalCase& c = GetParam();
    struct sigaction before {};
    if (c.ignoredBefore) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(c.signal, &ignore, &before);
    }
    platform_detail::WatchSystemEnd();
    kill(getpid(), c.signal);
    const bool ended = WaitUntil([this] { return app_->EndedBySystem(); }, std::chrono::milliseconds(c.ignoredBefore ? 500 : 5000));
    platform_detail::StopWatchingSystemEnd();
    if (c.ignoredBefore) sigaction(c.signal, &before, nullptr);
    EXPECT_EQ(ended, !c.ignoredBefore);
    EXPECT_EQ(app_->EndSignal(), c.ignoredBefore ? 0 : c.signal);
    EXPECT_EQ(form_->Showing(), c.ignoredBefore);
    EXPECT_EQ(app_->Terminated(), !c.ignoredBefore);
}

INSTANTIATE_TEST_SUITE_P(Forms, EndSignals, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
