// The main window and the about box as the user sees and drives them.
#include "SystemSupport.h"
#include "TestSupport.h"

#include "FenAbout.h"
#include "MorcelFN.h"
#include "Morcelor.h"

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>
#include <platform/FormResource.h>
#include <platform/Forms.h>
#include <platform/SysUtils.h>
#include <platform/WinApi.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>

using namespace storage;

namespace {

// A drive table with a floppy on a: and the whole tree on c:.
class MainWindow : public ProgramWindows {
protected:
    void SetUp() override {
        setenv("MORCELOR_DRIVES", "a=/mnt;c=/", 1);
        char program[] = "morcelor";
        char* argv[] = {program, nullptr};
        SetCommandLine(1, argv);
        ProgramWindows::SetUp();
    }
    void TearDown() override {
        SetFileDialogHook({});
        SetShellHook({});
        ProgramWindows::TearDown();
        unsetenv("MORCELOR_DRIVES");
    }
};

// The windows and the resources they are built from.
struct FormAndResource { TForm* form; const char* resource; };
std::vector<FormAndResource> Windows() { return {{Form1, "TFORM1"}, {FAboutBox, "TFABOUTBOX"}}; }

// Calls `visit(object)` for every object below `parent` in a form resource.
void ForEachObject(const ResObject& parent, const std::function<void(const ResObject&)>& visit) {
    for (const ResObject& child : parent.children) {
        visit(child);
        ForEachObject(child, visit);
    }
}

ResObject ParsedResource(const char* name) {
    const FormResourceText text = LoadFormResource(name);
    return ParseFormResource(text.text, text.file);
}

// Every handler a window's resource names is set on its event, and a real click on a
// control reaches its OnClick (caught here in place of the handler, which would open
// windows or end the program). The loader's refusal of unknown and unused handlers is
// tested on forms of its own.
TEST_F(MainWindow, EveryHandlerTheResourcesNameIsWiredAndAClickReachesIt) {
    int clicks = 0;
    for (const auto& [form, resource] : Windows()) {
        const ResObject root = ParsedResource(resource);
        const auto check = [&, form = form](const ResObject& object, TComponent* component) {
            ASSERT_NE(component, nullptr) << object.name;
            for (const ResProperty& p : object.properties) {
                if (p.name.rfind("On", 0) != 0 || p.value.kind != ResValue::Identifier) continue;
                SCOPED_TRACE(object.name + "." + p.name + " = " + p.value.text);
                TNotifyEvent* slot = component->Event(p.name);
                ASSERT_NE(slot, nullptr);
                EXPECT_TRUE(static_cast<bool>(*slot));
                if (p.name != "OnClick") continue;
                auto* control = dynamic_cast<TControl*>(component);
                ASSERT_NE(control, nullptr);
                const TNotifyEvent handler = *slot;
                std::vector<TObject*> senders;
                *slot = [&senders](TObject* sender) { senders.push_back(sender); };
                const bool enabled = control->Enabled();
                control->Enabled = true;   // "Stoppe" is greyed while idle
                // With the pointer on it: a link label follows a release only there.
                const QPoint centre = control->Widget()->rect().center();
                QCursor::setPos(control->Widget()->mapToGlobal(centre));
                QTest::mouseClick(control->Widget(), Qt::LeftButton, Qt::NoModifier, centre);
                control->Enabled = enabled;
                *slot = handler;
                EXPECT_EQ(senders, std::vector<TObject*>{component});
                ++clicks;
            }
            (void)form;
        };
        check(root, form);
        ForEachObject(root, [&](const ResObject& object) { check(object, form->FindComponent(object.name)); });
    }
    EXPECT_GT(clicks, 0) << "no OnClick in the resources: the check above saw nothing";
}

// At start the window is idle, exactly as the program puts it back after a start that
// ends at once (here: a source that does not exist, refused with a box).
TEST_F(MainWindow, StartsIdle) {
    struct Look {
        bool start, stop, browse, edit, erase, drives;
        TCursor cursor;
        std::string status;
        int position;
        bool operator==(const Look&) const = default;
    };
    const auto look = [] {
        return Look{Form1->BitBtn1->Enabled(),  Form1->BitBtn4->Enabled(),        Form1->Button1->Enabled(),
                    Form1->Edit1->Enabled(),    Form1->CheckBox1->Enabled(),       Form1->DriveComboBox1->Enabled(),
                    Form1->Cursor(),            AnsiString(Form1->StatusBar1->SimpleText),
                    Form1->ProgressBar1->Position()};
    };
    const Look atStart = look();
    EXPECT_TRUE(atStart.start);
    EXPECT_FALSE(atStart.stop);
    EXPECT_EQ(atStart.cursor, crDefault);
    EXPECT_EQ(atStart.status, "");
    EXPECT_EQ(atStart.position, 0);
    EXPECT_EQ(Form1->SplitThread, nullptr);
    EXPECT_FALSE(FAboutBox->Showing());

    std::vector<std::string> boxes;
    SetMessageBoxHook([&boxes](const MessageBoxRequest& r) -> std::optional<int> {
        boxes.push_back(r.text);
        return IDOK;
    });
    Form1->Edit1->Text = "/nulle/part/absent.bin";
    Form1->BitBtn1->Click();
    EXPECT_TRUE(WaitUntil([&] { return !boxes.empty() && !platform_detail::AnyThreadRunning() && look() == atStart; }))
        << boxes.size();
    SetMessageBoxHook({});
    EXPECT_EQ(boxes.size(), 1u);
}

// Every control of a window's resource stands where it says it does, and wholly inside
// the window's client area: nothing is cut off at an edge (the loader's own placing,
// labels fitted to their text included, is tested on forms of its own).
TEST_F(MainWindow, EveryControlStandsWhollyInsideItsWindow) {
    int placed = 0;
    for (const auto& [form, resource] : Windows()) {
        const QRect client(0, 0, form->ClientWidth(), form->ClientHeight());
        ForEachObject(ParsedResource(resource), [&, form = form](const ResObject& object) {
            auto* control = dynamic_cast<TControl*>(form->FindComponent(object.name));
            if (!control) return;   // a dialog: no place on the window
            SCOPED_TRACE(object.name);
            const QRect shown = control->Widget()->geometry();
            EXPECT_EQ(shown, QRect(control->Left(), control->Top(), control->Width(), control->Height()));
            if (control->Visible()) {
                EXPECT_TRUE(client.contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x"
                                                    << shown.height();
            }
            ++placed;
        });
    }
    EXPECT_GT(placed, 0);
}

// The buttons' pictures: at 1x the designed glyphs, at 2x drawings of their own (not the
// small ones doubled); the greyed half of "Fermer" too.
TEST_F(MainWindow, ButtonPicturesHaveDrawingsForScreensAt2x) {
    struct Case { TBitBtn* button; int width, height; };
    const Case cases[] = {
        {Form1->BitBtn1, 12, 12}, {Form1->BitBtn2, 12, 12}, {Form1->BitBtn4, 12, 12},
        {Form1->BitBtn3, 18, 18}, {FAboutBox->BitBtn1, 18, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button->Name);
        const QIcon icon = static_cast<QPushButton*>(c.button->Widget())->icon();
        const QSize size(c.width, c.height);
        const QImage at1 = icon.pixmap(size, 1.0).toImage();
        const QImage at2 = icon.pixmap(size, 2.0).toImage();
        EXPECT_EQ(at1.size(), size);
        EXPECT_EQ(at2.size(), size * 2);
        // Doubling the small picture pixel for pixel is what the toolkit would do alone.
        const QImage doubled = at1.scaled(size * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                                   .convertToFormat(at2.format());
        EXPECT_NE(at2, doubled);
        // The 1x picture is the designed glyph (its first image), transparent colour and all.
        const QImage glyph = c.button->Glyph()->Pixmap()->toImage();
        EXPECT_EQ(at1.pixelColor(c.width / 2, c.height / 2).rgb(), glyph.pixelColor(c.width / 2, c.height / 2).rgb());
        if (c.button->NumGlyphs == 2) {
            const QImage greyed = icon.pixmap(size, 2.0, QIcon::Disabled).toImage();
            EXPECT_EQ(greyed.size(), size * 2);
            EXPECT_NE(greyed, at2);
        }
    }
}

// The next widget that Tab reaches after `w`.
QWidget* NextTabStop(QWidget* w) {
    for (QWidget* n = w->nextInFocusChain(); n != w; n = n->nextInFocusChain())
        if ((n->focusPolicy() & Qt::TabFocus) && n->isEnabled() && n->isVisibleTo(w->window()) && n != w->window())
            return n;
    return w;
}

// In each window the windowed controls are numbered from zero without gaps or twins,
// the status bar included. In the main window, whose every tab stop is a windowed
// control, the Tab key moves the focus through them in that order, past those that take
// no focus, and round again.
TEST_F(MainWindow, TabOrdersAreNumberedFromZeroWithoutGapsAndTabFollowsThem) {
    Form1->BitBtn4->Enabled = true;   // "Stoppe", greyed while idle, is in the order too
    for (const auto& [form, resource] : Windows()) {
        SCOPED_TRACE(resource);
        std::vector<TWinControl*> controls;
        for (int i = 0; i < form->ComponentCount(); ++i)
            if (auto* w = dynamic_cast<TWinControl*>(form->Components(i))) controls.push_back(w);
        std::sort(controls.begin(), controls.end(), [](auto* a, auto* b) { return a->TabOrder < b->TabOrder; });
        std::vector<int> orders, numbered;
        std::vector<QWidget*> stops;
        for (TWinControl* c : controls) {
            orders.push_back(c->TabOrder);
            numbered.push_back(static_cast<int>(numbered.size()));
            if (c->TabStop && (c->Widget()->focusPolicy() & Qt::TabFocus) && c->Enabled()) stops.push_back(c->Widget());
        }
        EXPECT_EQ(orders, numbered);
        if (form != Form1) continue;
        ASSERT_FALSE(stops.empty());
        const bool shown = form->Widget()->isVisible();
        form->Widget()->show();
        stops.front()->setFocus(Qt::TabFocusReason);
        for (std::size_t i = 1; i <= stops.size(); ++i) {
            QWidget* from = form->Widget()->focusWidget();
            ASSERT_NE(from, nullptr);
            QTest::keyClick(from, Qt::Key_Tab);
            EXPECT_EQ(form->Widget()->focusWidget(), stops[i % stops.size()]) << "Tab number " << i;
        }
        if (!shown) form->Widget()->hide();
    }
}

// A bar with nothing to show is empty, never Qt's endless busy animation (an empty range).
TEST_F(MainWindow, ProgressBarShowsItsPositionAndAnEmptyRangeAsEmpty) {
    struct Case { int max, position; int shownValue, shownMax; };
    const Case cases[] = {{0, 0, 0, 1}, {1000, 250, 250, 1000}, {1000, 1000, 1000, 1000}, {0, 0, 0, 1}};
    auto* bar = static_cast<QProgressBar*>(Form1->ProgressBar1->Widget());
    for (const Case& c : cases) {
        Form1->ProgressBar1->Max = c.max;
        Form1->ProgressBar1->Position = c.position;
        EXPECT_EQ(Form1->ProgressBar1->Max(), c.max);
        EXPECT_EQ(Form1->ProgressBar1->Position(), c.position);
        EXPECT_EQ(bar->minimum(), 0) << c.max;
        EXPECT_EQ(bar->maximum(), c.shownMax) << c.max;
        EXPECT_EQ(bar->value(), c.shownValue) << c.max;
    }
}

TEST_F(MainWindow, TabOrderFollowsTheDesign) {
    Form1->BitBtn4->Enabled = true;
    QWidget* expected[] = {Form1->Edit1->Widget(), Form1->Button1->Widget(), Form1->BitBtn1->Widget(),
                           Form1->BitBtn3->Widget(), Form1->BitBtn2->Widget(), Form1->CheckBox1->Widget(),
                           Form1->DriveComboBox1->Widget(), Form1->BitBtn4->Widget(), Form1->Edit1->Widget()};
    for (size_t i = 1; i < std::size(expected); ++i)
        EXPECT_EQ(NextTabStop(expected[i - 1]), expected[i]) << i;
}

TEST(FirstArgument, OnlyTheFirstArgumentReachesTheEdit) {
    struct Case { std::vector<std::string> args; std::string edit; };
    const Case cases[] = {
        {{}, ""},
        {{"rapport.doc"}, "rapport.doc"},
        {{"/tmp/mes documents/rapport final.doc"}, "/tmp/mes documents/rapport final.doc"},
        {{"premier.txt", "second.txt", "troisième.txt"}, "premier.txt"},
    };
    setenv("MORCELOR_DRIVES", "a=/mnt;c=/", 1);
    for (const Case& c : cases) {
        std::vector<std::string> storage{"morcelor"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        SetCommandLine(static_cast<int>(storage.size()), argv.data());
        CreateMainWindow();
        EXPECT_EQ(AnsiString(Form1->Edit1->Text), c.edit);
        delete Form1;
        Form1 = nullptr;
    }
    unsetenv("MORCELOR_DRIVES");
}

// A drive map with a mistake is told in a box when the window opens, not only on a
// terminal; a good one, or none, shows nothing.
TEST(DriveMapProblem, IsToldWhenTheWindowOpens) {
    struct Case { const char* drives; bool told; };
    const Case cases[] = {{"c=/;a=relative", true}, {"a=/mnt;c=/", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drives);
        ScopedEnv env("MORCELOR_DRIVES", c.drives);
        const std::string problem = DriveTable::DriveMapProblem();
        EXPECT_EQ(problem.empty(), !c.told) << problem;
        BoxScript boxes;
        if (c.told) boxes.Expect({"Le Morcelor", problem, MB_OK | MB_ICONWARNING, IDOK});
        CreateMainWindow();
        EXPECT_TRUE(boxes.Done());
        std::vector<std::string> expected;
        if (c.told) expected.push_back("Le Morcelor|" + problem);
        EXPECT_EQ(boxes.Seen(), expected);
        if (c.told) {
            EXPECT_NE(problem.find("« a=relative »"), std::string::npos) << problem;
        }
        delete Form1;
        Form1 = nullptr;
    }
}

// The real box: it stands over the main window, which comes up first, centred on it.
TEST(DriveMapProblem, TheBoxStandsOverTheMainWindowCentredOnIt) {
    ScopedEnv env("MORCELOR_DRIVES", "c=/;a=relative");
    bool mainShown = false;
    QPoint boxCentre, mainCentre;
    QWidget* parent = nullptr;
    WhenShown([] { return static_cast<QWidget*>(VisibleTopLevel<QMessageBox>()); }, [&](QWidget* box) {
        // The main window is being created: found through its box.
        parent = box->parentWidget();
        mainShown = parent && parent->isVisible();
        boxCentre = box->frameGeometry().center();
        if (parent) mainCentre = parent->frameGeometry().center();
        static_cast<QMessageBox*>(box)->buttons().front()->click();
    });
    CreateMainWindow();
    EXPECT_EQ(parent, Form1->Widget());
    EXPECT_TRUE(mainShown);
    EXPECT_LE((boxCentre - mainCentre).manhattanLength(), 4)
        << boxCentre.x() << "," << boxCentre.y() << " vs " << mainCentre.x() << "," << mainCentre.y();
    delete Form1;
    Form1 = nullptr;
}

// Each entry: a picture by drive type, the letter, the label in lower case where the
// drive has one (read from the volume after the list is up), and the place as tooltip.
TEST_F(MainWindow, DriveListShowsPicturesLabelsAndPlaces) {
    setenv("MORCELOR_DRIVES", "a=/mnt;c=/;d=/nulle/part/Mes Documents", 1);
    delete Form1;
    CreateMainWindow();
    auto* combo = static_cast<QComboBox*>(Form1->DriveComboBox1->Widget());
    ASSERT_EQ(combo->count(), 3);
    EXPECT_TRUE(WaitUntil([&] { return Form1->DriveComboBox1->ItemText(2) == "d: [mes documents]"; },
                          std::chrono::seconds(10)))
        << Form1->DriveComboBox1->ItemText(2);
    EXPECT_EQ(Form1->DriveComboBox1->ItemText(0), "a:");
    EXPECT_EQ(combo->itemData(0, Qt::ToolTipRole).toString().toStdString(), "/mnt");
    EXPECT_EQ(combo->itemData(2, Qt::ToolTipRole).toString().toStdString(), "/nulle/part/Mes Documents");
    for (int i = 0; i < combo->count(); ++i) {
        const QIcon icon = combo->itemIcon(i);
        EXPECT_FALSE(icon.isNull()) << i;
        // Sharp on a screen at 2x: a drawing of twice the size, not the small one stretched.
        EXPECT_GE(icon.pixmap(QSize(16, 16), 2.0).width(), 32) << i;
    }
    // The floppy's picture is not the hard disk's.
    EXPECT_NE(combo->itemIcon(0).pixmap(16).toImage(), combo->itemIcon(2).pixmap(16).toImage());
}

// The drives are looked up on a worker: the window is up before, the list says so, and
// the letter the window sets meanwhile is the one chosen when the list fills.
TEST_F(MainWindow, TheDriveListFillsAfterTheWindowIsUp) {
    const std::string folder = QDir::tempPath().toStdString();
    setenv("MORCELOR_DRIVES", ("c=/;a=" + folder).c_str(), 1);
    delete Form1;
    Application->CreateForm(Form1);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(Form1->DriveComboBox1->Widget());
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(Form1->DriveComboBox1->Filled());
    EXPECT_EQ(Form1->DriveComboBox1->ItemCount(), 0);
    EXPECT_EQ(list->text(QAccessible::Value).toStdString(), "Recherche des unités…");
    EXPECT_EQ(Form1->DriveComboBox1->Drive(), 'a');
    ASSERT_TRUE(WaitUntil([] { return Form1->DriveComboBox1->Filled(); }));
    EXPECT_EQ(Form1->DriveComboBox1->ItemCount(), 2);
    EXPECT_EQ(Form1->DriveComboBox1->Drive(), 'a');
    EXPECT_EQ(list->text(QAccessible::Value).toStdString(), "a:");
    EXPECT_EQ(list->text(QAccessible::Description).toStdString(), folder);
}

TEST_F(MainWindow, DriveListFallsBackWhenThereIsNoDriveA) {
    struct Case { const char* drives; char selected; };
    const Case cases[] = {
        {"a=/mnt;c=/", 'a'},
        {"c=/;e=/mnt;f=/media", 'e'},   // no removable drive: the map's first folder not the system's
        {"c=/;u=/usr", 0},              // only the system's: none is chosen
        {"c=/;b=/mnt", 'b'},            // a removable drive comes first
    };
    for (const Case& c : cases) {
        setenv("MORCELOR_DRIVES", c.drives, 1);
        delete Form1;
        CreateMainWindow();
        EXPECT_EQ(Form1->DriveComboBox1->Drive(), c.selected) << c.drives;
        int index = static_cast<QComboBox*>(Form1->DriveComboBox1->Widget())->currentIndex();
        if (!c.selected) {
            EXPECT_EQ(index, -1) << c.drives;
            continue;
        }
        EXPECT_EQ(Form1->DriveComboBox1->ItemText(index).substr(0, 2), std::string(1, c.selected) + ":") << c.drives;
    }
    // With none chosen, Découpe asks for one and starts nothing.
    setenv("MORCELOR_DRIVES", "c=/;u=/usr", 1);
    delete Form1;
    CreateMainWindow();
    ASSERT_EQ(Form1->DriveComboBox1->Drive(), 0);
    BoxScript boxes;
    boxes.Expect({"Le Morcelor", "Choisissez d'abord l'unité où écrire les morceaux.", MB_OK | MB_ICONSTOP, IDOK});
    Form1->Edit1->Text = "/etc/hostname";
    Form1->BitBtn1->Click();
    EXPECT_TRUE(boxes.Done());
    EXPECT_TRUE(Form1->BitBtn1->Enabled());
    EXPECT_FALSE(Form1->BitBtn4->Enabled());
}

TEST_F(MainWindow, BrowseKeepsTheEditOnCancelAndRemembersTheLastChoice) {
    std::vector<std::string> startNames;
    std::deque<std::string> answers{"", "/tmp/n-existe-pas.bin", "/tmp/second.bin"};
    SetFileDialogHook([&](const std::string& start) -> std::optional<std::string> {
        startNames.push_back(start);
        std::string a = answers.front();
        answers.pop_front();
        return a;
    });
    Form1->Edit1->Text = "déjà là";
    Form1->Button1->Click();   // cancelled
    EXPECT_EQ(AnsiString(Form1->Edit1->Text), "déjà là");
    Form1->Button1->Click();   // a name that does not exist is taken
    EXPECT_EQ(AnsiString(Form1->Edit1->Text), "/tmp/n-existe-pas.bin");
    Form1->Edit1->Text = "autre chose";
    Form1->Button1->Click();   // starts on the last name returned, not on the edit
    ASSERT_EQ(startNames.size(), 3u);
    EXPECT_EQ(startNames[0], "");
    EXPECT_EQ(startNames[2], "/tmp/n-existe-pas.bin");
    EXPECT_EQ(AnsiString(Form1->Edit1->Text), "/tmp/second.bin");
}

// What a file manager drops: the file's address (text/uri-list).
std::unique_ptr<QMimeData> UriList(const std::vector<std::string>& addresses) {
    auto data = std::make_unique<QMimeData>();
    QByteArray list;
    for (const auto& a : addresses) list += QByteArray::fromStdString(a) + "\r\n";
    data->setData("text/uri-list", list);
    return data;
}

// Drops `data` on `target` at its centre; true when the drop was taken.
bool Drop(QWidget* target, const QMimeData* data) {
    const QPointF at = QPointF(target->rect().center());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// A file dropped on the window, on the edit or beside it, fills "Fichier d'origine" with
// its path, byte for byte; anything else leaves it as it was.
TEST_F(MainWindow, ADroppedFileFillsTheSourcePath) {
    struct Case { std::vector<std::string> dropped; bool onEdit; bool taken; std::string edit; };
    const Case cases[] = {
        {{"file:///tmp/rapport%20final.doc"}, false, true, "/tmp/rapport final.doc"},
        {{"file:///home/u/donn%C3%A9es.bin"}, true, true, "/home/u/données.bin"},
        {{"file:///tmp/caf%E9.txt"}, false, true, "/tmp/caf\xe9.txt"},   // Latin-1 name: its bytes
        {{"file:///tmp/un", "file:///tmp/deux"}, false, false, "avant"},
        {{"https://example.org/x.bin"}, false, false, "avant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dropped.front());
        Form1->Edit1->Text = "avant";
        const auto data = UriList(c.dropped);
        QWidget* target = c.onEdit ? Form1->Edit1->Widget() : Form1->BitBtn1->Widget();
        EXPECT_EQ(Drop(target, data.get()), c.taken);
        EXPECT_EQ(AnsiString(Form1->Edit1->Text), c.edit);
    }
    // The about box has no field for a path: it takes nothing.
    const auto data = UriList({"file:///tmp/x"});
    EXPECT_FALSE(Drop(FAboutBox->Widget(), data.get()));
}

// "Parcourir" opens where a file was last chosen, also in a later run (a new window,
// same settings); its title says what to choose.
TEST_F(MainWindow, BrowseOpensInTheFolderLastUsedAcrossRuns) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    ASSERT_TRUE(config.startsWith("/tmp/morcel-config-")) << config.toStdString() << " " << (getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "-");
    // A folder an earlier test chose is written by now, and goes.
    ASSERT_TRUE(WaitUntil(RememberedFoldersSettled));
    QDir(config).removeRecursively();
    QDir().mkpath("/tmp/morcel-dossier-a");
    // A window whose dialog has read the empty settings.
    delete Form1;
    CreateMainWindow();
    ASSERT_TRUE(WaitUntil(RememberedFoldersSettled));
    std::vector<std::string> starts;
    std::deque<std::string> answers{"/tmp/morcel-dossier-a/un.bin", ""};
    SetFileDialogHook([&](const std::string& start) -> std::optional<std::string> {
        starts.push_back(start);
        std::string a = answers.front();
        answers.pop_front();
        return a;
    });
    Form1->Button1->Click();
    // Written off the GUI thread: once it is on disk, a later run (a new window, whose
    // dialog has no name of its own yet) reads it, off the GUI thread too.
    ASSERT_TRUE(WaitUntil(RememberedFoldersSettled));
    delete Form1;
    CreateMainWindow();
    ASSERT_TRUE(WaitUntil(RememberedFoldersSettled));
    Form1->Button1->Click();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], "");
    EXPECT_EQ(starts[1], "/tmp/morcel-dossier-a/");
    EXPECT_FALSE(QDir(config).entryList({"*.conf"}, QDir::Files).isEmpty());

    // The real dialog: its title, and the folder it opens in.
    SetFileDialogHook({});
    QString title, directory;
    WhenShown([] { return static_cast<QWidget*>(VisibleTopLevel<QFileDialog>()); }, [&](QWidget* w) {
        auto* dialog = static_cast<QFileDialog*>(w);
        title = dialog->windowTitle();
        directory = dialog->directory().absolutePath();
        dialog->reject();
    });
    Form1->Button1->Click();
    EXPECT_EQ(title.toStdString(), "Choisir le fichier à découper");
    EXPECT_EQ(directory.toStdString(), "/tmp/morcel-dossier-a");
    QDir("/tmp/morcel-dossier-a").removeRecursively();
}

TEST_F(MainWindow, AboutBoxShowsTitleVersionAndIconEveryTime) {
    for (int round = 0; round < 2; ++round) {
        bool checked = false;
        QTimer::singleShot(0, [&] {
            EXPECT_TRUE(FAboutBox->Showing());
            EXPECT_EQ(QApplication::activeModalWidget(), FAboutBox->Widget());
            EXPECT_EQ(AnsiString(FAboutBox->LTitre->Caption), "Le Morcelor");
            EXPECT_EQ(AnsiString(FAboutBox->LVersion->Caption), "Version 1.1");
            EXPECT_TRUE(FAboutBox->LTitre->Font()->Style.count(fsBold));
            // No ASSERT here: returning early would leave the box open and the test hanging.
            TIcon* icon = dynamic_cast<TIcon*>(FAboutBox->Image1->Picture()->Graphic());
            EXPECT_NE(icon, nullptr);
            EXPECT_TRUE(icon && icon->SharesImageWith(*Form1->Icon()));
            EXPECT_FALSE(AnsiString(FAboutBox->LAuteur->Caption).empty());
            checked = true;
            FAboutBox->BitBtn1->Click();
        });
        Form1->BitBtn2->Click();
        EXPECT_TRUE(checked);
        EXPECT_FALSE(FAboutBox->Showing());
        EXPECT_EQ(FAboutBox->ModalResult, mrCancel);
    }
}

TEST_F(MainWindow, AboutLinksOpenMailAndWebWithTheirShowCommands) {
    struct Call { HWND owner; std::string op, file, params, dir; int show; };
    std::vector<Call> calls;
    SetShellHook([&](HWND owner, const std::string& op, const std::string& file, const std::string& params,
                     const std::string& dir, int show) -> std::optional<int> {
        calls.push_back({owner, op, file, params, dir, show});
        return 42;
    });
    FAboutBox->LMail->Click();
    FAboutBox->LWeb->Click();
    ASSERT_EQ(calls.size(), 2u);
    const Call expected[] = {
        {FAboutBox->Handle(), "open", "mailto:" MORCELOR_TEST_MAIL, "", "", SW_SHOWNORMAL},
        {FAboutBox->Handle(), "open", MORCELOR_TEST_WEB, "", "", SW_SHOWMAXIMIZED},
    };
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].owner, expected[i].owner);
        EXPECT_EQ(calls[i].op, expected[i].op);
        EXPECT_EQ(calls[i].file, expected[i].file);
        EXPECT_EQ(calls[i].params, "");
        EXPECT_EQ(calls[i].dir, "");
        EXPECT_EQ(calls[i].show, expected[i].show);
    }
    EXPECT_EQ(AnsiString(FAboutBox->LMail->Caption), MORCELOR_TEST_MAIL);
    EXPECT_EQ(AnsiString(FAboutBox->LWeb->Caption), MORCELOR_TEST_WEB);
}

TEST_F(MainWindow, ExceptionsAreShownInTheStopBoxAndTheProgramGoesOn) {
    BoxScript boxes;
    boxes.Expect({"Le Morcelor", "Oups", MB_OK | MB_ICONSTOP, IDOK})
         .Expect({"Le Morcelor", "Erreur dans un gestionnaire", MB_OK | MB_ICONSTOP, IDOK});
    Application->ShowException(Exception("Oups"));
    Form1->Button1->OnClick = [](TObject*) { throw Exception("Erreur dans un gestionnaire"); };
    Form1->Button1->Click();
    EXPECT_TRUE(boxes.Done());
    EXPECT_TRUE(Form1->BitBtn1->Enabled());
}

TEST_F(MainWindow, EnterClosesFromTheEditButPressesAFocusedButton) {
    int dialogs = 0;
    SetFileDialogHook([&](const std::string&) -> std::optional<std::string> { ++dialogs; return ""; });
    Form1->Show();
    Form1->Button1->SetFocus();
    QTest::keyClick(Form1->Button1->Widget(), Qt::Key_Return);
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(Form1->Showing());
    Form1->Edit1->SetFocus();
    QTest::keyClick(Form1->Edit1->Widget(), Qt::Key_Return);
    EXPECT_FALSE(Form1->Showing());
    EXPECT_TRUE(Application->Terminated());
}

TEST_F(MainWindow, AltLetterPressesItsButtonAndASharedLetterTheFirstInTabOrder) {
    int dialogs = 0;
    int abouts = 0;
    SetFileDialogHook([&](const std::string&) -> std::optional<std::string> { ++dialogs; return ""; });
    Form1->BitBtn2->OnClick = [&](TObject*) { ++abouts; };
    Form1->Show();
    QApplication::setActiveWindow(Form1->Widget());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form1->Widget()));
    // Keys go through the window, as real ones do, so that shortcuts are matched.
    QWindow* window = Form1->Widget()->windowHandle();
    // "&Parcourir" and "A &Propos..." share P: "&Parcourir" comes first in tab order, and
    // it is pressed every time, wherever the focus is.
    for (TWinControl* focused : {static_cast<TWinControl*>(Form1->Edit1), static_cast<TWinControl*>(Form1->BitBtn2)}) {
        SCOPED_TRACE(focused->Name);
        const int before = dialogs;
        focused->SetFocus();
        QTest::keyClick(window, Qt::Key_P, Qt::AltModifier);
        EXPECT_TRUE(WaitUntil([&] { return dialogs == before + 1; }, std::chrono::seconds(5)));
    }
    EXPECT_EQ(abouts, 0);
    // "A Propos..." stays within reach of the mouse.
    QTest::mouseClick(Form1->BitBtn2->Widget(), Qt::LeftButton);
    EXPECT_EQ(abouts, 1);
    QTest::keyClick(window, Qt::Key_F, Qt::AltModifier);
    // A button pressed by its letter clicks after a short animation.
    EXPECT_TRUE(WaitUntil([] { return !Form1->Showing(); }, std::chrono::seconds(5)));
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(abouts, 1);
}

// Screen readers name each control that shows no text of its own.
TEST_F(MainWindow, ControlsHaveNamesForScreenReaders) {
    const std::pair<TControl*, std::string> names[] = {
        {Form1->Edit1, "Fichier d'origine"},
        {Form1->DriveComboBox1, "Unité de disque"},
        {Form1->ProgressBar1, "Progression du découpage"},
        {Form1->StatusBar1, "État"},
        {Form1->Button1, "Parcourir"},
    };
    for (const auto& [control, name] : names) {
        SCOPED_TRACE(control->Name);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control->Widget());
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), name);
    }
    // The status text is the bar's value, not its name.
    Form1->StatusBar1->SimpleText = "Découpage en cours...";
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Form1->StatusBar1->Widget())->text(QAccessible::Name).toStdString(),
              "État");
}

// The status text stands in the bar where screen readers find it; one too long for the
// window ends in "…", whole in its tooltip and its accessible name.
TEST_F(MainWindow, StatusTextIsReadWholeAndElidedWhenTooLong) {
    struct Case { std::string text; bool elided; };
    const Case cases[] = {
        {"Disquette 1 en cours.", false},
        {"Découpage terminé sans fichier de compte. 0 disques utilisés. " + std::string(60, 'x'), true},
        {"", false},
    };
    Form1->Show();
    auto* label = Form1->StatusBar1->Widget()->findChild<QLabel*>("statusText");
    ASSERT_NE(label, nullptr);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(Form1->StatusBar1->Widget());
    ASSERT_EQ(bar->childCount(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Form1->StatusBar1->SimpleText = c.text;
        EXPECT_EQ(AnsiString(Form1->StatusBar1->SimpleText), c.text);
        EXPECT_EQ(bar->child(0)->text(QAccessible::Name).toStdString(), c.text);
        const QString shown = label->text();
        EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.elided) << shown.toStdString();
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
        EXPECT_LE(label->geometry().right(), Form1->StatusBar1->Widget()->width());
        EXPECT_EQ(label->toolTip().toStdString(), c.elided ? c.text : std::string());
        if (!c.elided) {
            EXPECT_EQ(shown.toStdString(), c.text);
        } else {
            EXPECT_TRUE(QString::fromStdString(c.text).startsWith(shown.chopped(1)));
        }
    }
}

// The about box's links: Tab reaches them after "Fermer", Enter and Space follow them,
// and screen readers see links that can be pressed.
TEST_F(MainWindow, AboutLinksAreReachedByTabAndFollowedWithEnterOrSpace) {
    std::vector<std::string> opened;
    SetShellHook([&](HWND, const std::string&, const std::string& file, const std::string&, const std::string&,
                     int) -> std::optional<int> {
        opened.push_back(file);
        return 42;
    });
    std::vector<std::string> focusOrder;
    QTimer::singleShot(0, [&] {
        QWidget* box = FAboutBox->Widget();
        QApplication::setActiveWindow(box);
        for (int i = 0; i < 4; ++i) {
            QWidget* focused = QApplication::focusWidget();
            focusOrder.push_back(focused == FAboutBox->BitBtn1->Widget()   ? "Fermer"
                                 : focused == FAboutBox->LMail->Widget() ? "mail"
                                 : focused == FAboutBox->LWeb->Widget()  ? "web"
                                                                          : "other");
            if (focused == FAboutBox->LMail->Widget()) QTest::keyClick(focused, Qt::Key_Return);
            if (focused == FAboutBox->LWeb->Widget()) QTest::keyClick(focused, Qt::Key_Space);
            QTest::keyClick(focused ? focused : box, Qt::Key_Tab);
        }
        for (TLabel* link : {FAboutBox->LMail, FAboutBox->LWeb}) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(link->Widget());
            EXPECT_EQ(a->role(), QAccessible::Link) << link->Name;
            EXPECT_TRUE(a->state().focusable) << link->Name;
            EXPECT_EQ(a->text(QAccessible::Name).toStdString(), AnsiString(link->Caption)) << link->Name;
            EXPECT_TRUE(a->actionInterface() && a->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        }
        FAboutBox->Close();
    });
    Form1->BitBtn2->Click();
    const std::vector<std::string> expectedOrder{"Fermer", "mail", "web", "Fermer"};
    EXPECT_EQ(focusOrder, expectedOrder);
    const std::vector<std::string> expectedOpened{"mailto:" MORCELOR_TEST_MAIL, MORCELOR_TEST_WEB};
    EXPECT_EQ(opened, expectedOpened);
    // The main window's labels are no links.
    EXPECT_EQ(Form1->Label1->Widget()->focusPolicy(), Qt::NoFocus);
}

TEST_F(MainWindow, AboutBoxIgnoresEscapeAndClosesOnEnter) {
    bool escapeKeptItOpen = false;
    QTimer::singleShot(0, [&] {
        QWidget* box = FAboutBox->Widget();
        QTest::keyClick(box, Qt::Key_Escape);
        escapeKeptItOpen = FAboutBox->Showing();
        QTest::keyClick(box, Qt::Key_Return);
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { FAboutBox->Close(); });
    guard.start(5000);
    Form1->BitBtn2->Click();
    EXPECT_TRUE(escapeKeptItOpen);
    EXPECT_FALSE(FAboutBox->Showing());
    EXPECT_TRUE(guard.isActive()) << "Enter did not close the box";
}

// A worker that asks for a disk, as the split's worker does: a box with no owner.
class Prompter : public TThread {
public:
    Prompter() : TThread(true) {}
    std::atomic<int> answer{0};

protected:
    void Execute() override { answer = MessageBoxA(nullptr, "Insérer la disquette n°1 dans a:\\", "Découpage", MB_OK | MB_TASKMODAL); }
};

// The about box and the file dialog block the main window only: a worker's prompt that
// comes up meanwhile takes the keyboard, so the split does not stall behind them.
TEST_F(MainWindow, AWorkersPromptIsAnsweredWhileTheAboutBoxIsUp) {
    auto* worker = new Prompter;
    bool mainBlocked = false;
    QTimer::singleShot(0, [&] {
        Form1->Edit1->Text = "avant";
        QTest::keyClick(Form1->Widget()->windowHandle(), Qt::Key_A);
        mainBlocked = AnsiString(Form1->Edit1->Text) == "avant";
        worker->Resume();
    });
    WhenShown([] { return static_cast<QWidget*>(VisibleTopLevel<QMessageBox>()); },
              [](QWidget* box) { QTest::keyClick(box->windowHandle(), Qt::Key_Return); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { FAboutBox->Close(); });
    guard.start(10000);
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (worker->answer != 0) FAboutBox->Close();
    });
    closer.start(10);
    Form1->BitBtn2->Click();
    EXPECT_TRUE(mainBlocked) << "the main window took input under the about box";
    EXPECT_EQ(worker->answer.load(), IDOK) << "the prompt could not be answered while the about box was up";
    EXPECT_TRUE(guard.isActive());
    WaitUntil([&] { return worker->Finished(); });
    worker->Free();
}

// Start-up as the program runs it, in a process of its own: the exit code is the
// program's, and checks inside the loop end it with another code when they fail.
int StartCloseAboutThenMain() {
    setenv("MORCELOR_DRIVES", "a=/mnt;c=/", 1);
    int failed = 0;
    QTimer::singleShot(0, [&] {
        if (!Form1 || !FAboutBox || !Form1->Showing() || Application->MainForm() != Form1) {
            failed = 10;
            QCoreApplication::exit(0);
            return;
        }
        QTimer::singleShot(0, [&] {
            if (!FAboutBox->Showing()) failed = 11;
            FAboutBox->BitBtn1->Click();
        });
        Form1->BitBtn2->Click();
        // Back from the about box's loop: the program goes on.
        if (Application->Terminated() || !Form1->Showing()) failed = 12;
        Form1->BitBtn3->Click();
    });
    char program[] = "morcelor";
    char* argv[] = {program, nullptr};
    int argc = 1;
    const int code = MorcelorMain(argc, argv);
    if (Form1->Showing()) failed = 13;
    return failed ? failed : code;
}

TEST(StartUpDeathTest, ClosingTheAboutBoxKeepsTheProgramAndClosingTheMainWindowEndsItWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(StartCloseAboutThenMain()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The command line, as a table: what each asks for, and why one is refused.
TEST(CommandLine, OptionsAreReadAsDocumented) {
    using A = StartOptions::Action;
    struct Case {
        std::vector<AnsiString> args;
        A action;
        bool join;
        AnsiString file, folder, refusal;
    };
    const Case cases[] = {
        {{}, A::Run, false, "", "", ""},
        {{"rapport.doc"}, A::Run, false, "rapport.doc", "", ""},
        {{"--help"}, A::Help, false, "", "", ""},
        {{"-h"}, A::Help, false, "", "", ""},
        {{"--aide"}, A::Help, false, "", "", ""},
        {{"--recoller", "--help"}, A::Help, true, "", "", ""},
        {{"--version"}, A::Version, false, "", "", ""},
        {{"--bogus"}, A::Refuse, false, "", "", "option inconnue « --bogus »"},
        {{"-x", "rapport.doc"}, A::Refuse, false, "", "", "option inconnue « -x »"},
        {{"--", "-rapport.doc"}, A::Run, false, "-rapport.doc", "", ""},
        {{"--", "--help"}, A::Run, false, "--help", "", ""},
        {{"-"}, A::Run, false, "-", "", ""},
        {{"--recoller", "a.mcl", "--vers", "/tmp/x"}, A::Run, true, "a.mcl", "/tmp/x", ""},
        {{"--vers=/tmp/y", "--recoller", "a.sha256"}, A::Run, true, "a.sha256", "/tmp/y", ""},
        {{"--recoller", "--vers"}, A::Refuse, true, "", "", "l'option « --vers » demande un dossier"},
        {{"--vers", "/tmp", "a.001"}, A::Refuse, false, "a.001", "/tmp",
         "l'option « --vers » ne va qu'avec « --recoller »"},
        {{"a", "b"}, A::Refuse, false, "a", "", "un seul fichier à la fois (« a », puis « b »)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const AnsiString& a : c.args) line += a + " ";
        const StartOptions o = ParseStartOptions(c.args);
        EXPECT_EQ(o.action, c.action) << line;
        EXPECT_EQ(o.refusal, c.refusal) << line;
        if (c.action == A::Refuse) continue;
        EXPECT_EQ(o.join, c.join) << line;
        EXPECT_EQ(o.file, c.file) << line;
        EXPECT_EQ(o.folder, c.folder) << line;
    }
}

// Only the program's own list opens the join window: its lines name NAME.001... in
// turn, maybe NAME last, and a list named with ".sha256" is NAME's.
TEST(CommandLine, OnlyTheProgramsListIsASetEnd) {
    const std::string h(64, 'a');
    auto line = [&h](const std::string& name) { return h + "  " + name + "\n"; };
    struct Case {
        const char* what;
        std::string fileName, text;
        bool ours;
    };
    const Case cases[] = {
        {"a complete set", "/m/rapport.doc.sha256", line("rapport.doc.001") + line("rapport.doc.002") + line("rapport.doc"), true},
        {"a stopped set", "/m/rapport.doc.sha256", line("rapport.doc.001"), true},
        {"renamed without its suffix", "/m/liste", line("rapport.doc.001") + line("rapport.doc"), true},
        {"named after another file", "/m/sommes.sha256", line("archive.7z.001") + line("archive.7z.002"), false},
        {"a gap in the numbers", "/m/x.sha256", line("x.001") + line("x.003") + line("x"), false},
        {"other files besides", "/m/x.sha256", line("x.001") + line("notes.txt"), false},
        {"no first piece", "/m/x.sha256", line("x.002") + line("x"), false},
        {"not a list", "/m/x.sha256", "bonjour\n", false},
        {"empty", "/m/x.sha256", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSetListText(c.fileName, c.text), c.ours) << c.what;
}

}  // namespace
