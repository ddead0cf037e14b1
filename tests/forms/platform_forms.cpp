// Reading form resources: values, components, handlers, and errors that name file and line.
#include <platform/FormResource.h>
#include <platform/Forms.h>

#include <QAccessible>
#include <QWidget>

#include <gtest/gtest.h>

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
