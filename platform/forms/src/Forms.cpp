// Top-level windows built from their form resource.
#include <platform/Forms.h>

#include <runtime/QtText.h>

#include "FileDrop.h"
#include "OwnerWidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QWindow>

#include <algorithm>
#include <mutex>
#include <set>

using platform_detail::Q;
using platform_detail::S;

namespace {

// Guards the set below, which holds the forms now alive. FormFromHandle checks handles against it.
std::mutex gFormsMutex;
std::set<TForm*> gForms;

// The native window of a form: Enter and Escape as the class library has them.
class FormWindow : public QDialog {
public:
    // Runs while the TForm is still being constructed, so the pointer may only be stored here, not
    // used.
    explicit FormWindow(TForm* form) : form_(form) {}
    // True while ShowModal is running its event loop. TForm::Close reads it to choose between
    // ending that loop and hiding the window.
    bool modal = false;

protected:
    // Other keys go to QWidget and not to QDialog, which would bring back the toolkit's own
    // handling of Enter and Escape.
    void keyPressEvent(QKeyEvent* e) override {
        switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // A focused button takes Enter itself; otherwise the default button does.
            if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused && focused->isEnabled()) {
                focused->click();
            } else if (TButton* b = form_->DefaultButton(); b && b->Enabled) {
                // The cast is unchecked: it relies on the widget of a TButton being a QPushButton.
                static_cast<QPushButton*>(b->Widget())->click();
            }
            // Enter is used up even when no button could take it.
            return;
        }
        case Qt::Key_F1:
            // Help, as in any desktop program.
            Application->HelpShowTableOfContents();
            return;
        case Qt::Key_Escape:
            // Only a Cancel button answers Escape; a form without one stays open.
            if (TButton* b = form_->CancelButton(); b && b->Enabled)
                static_cast<QPushButton*>(b->Widget())->click();
            return;
        default:
            QWidget::keyPressEvent(e);
        }
    }

    void closeEvent(QCloseEvent* e) override {
        // Refused first, so that the toolkit does not close the window by itself. Close() then
        // decides whether to end a modal loop, hide the window or end the program.
        e->ignore();
        form_->Close();
    }

    // A file dropped anywhere on the window goes to its one edit, as if dropped there.
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (DropTarget() && platform_detail::DroppedFile(e->mimeData())) e->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (DropTarget() && platform_detail::DroppedFile(e->mimeData())) e->acceptProposedAction();
    }
    // Looks for the target again instead of relying on the earlier drag events, since the edit may
    // have been disabled in the meantime.
    void dropEvent(QDropEvent* e) override {
        if (platform_detail::DropFileInto(DropTarget(), e->mimeData())) e->acceptProposedAction();
    }

    void showEvent(QShowEvent* e) override {
        QDialog::showEvent(e);
        // The other positions leave the window where it was put. The centring takes place on every
        // show, so a window that is hidden and shown again returns to the middle.
        if (form_->Position == poScreenCenter || form_->Position == poDesktopCenter) {
            QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
            if (screen) {
                QRect area = screen->availableGeometry();
                QRect frame = frameGeometry();
                // The frame is centred, title bar included. In an area of 1920 by 1040 at the
                // origin the centre is (959, 519), so a frame of 400 by 300 goes to (759, 369).
                // The last term makes up for a difference between pos() and the frame's corner and
                // is zero when they agree.
                move(area.center() - QPoint(frame.width() / 2, frame.height() / 2) + (pos() - frame.topLeft()));
            }
        }
    }

private:
    // The form's edit when it has exactly one, enabled.
    TEdit* DropTarget() const {
        TEdit* found = nullptr;
        for (TControl* c : form_->ResourceControls) {
            auto* edit = dynamic_cast<TEdit*>(c);
            if (!edit) continue;
            // A second edit makes the target ambiguous, even if one of the two is disabled: the
            // enabled state is checked only for a lone edit.
            if (found) return nullptr;
            found = edit;
        }
        return found && found->Enabled() ? found : nullptr;
    }
    TForm* form_;
};

// The cast holds because the TForm constructor creates a FormWindow for each form. It must not be
// used on other dialogs.
FormWindow* Window(QDialog* d) { return static_cast<FormWindow*>(d); }

}  // namespace

// Alt+letter shared by several controls presses the first of them in tab order, as the
// class library does, where the toolkit would only move the focus between them.
class AcceleratorRule : public QObject {
public:
    // A child of the form's widget, so the toolkit deletes it along with that widget.
    explicit AcceleratorRule(TForm* form) : QObject(form->Widget()), form_(form) {}

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        // A letter used by a single control is not ambiguous and passes through to the toolkit
        // unchanged.
        if (e->type() != QEvent::Shortcut || !static_cast<QShortcutEvent*>(e)->isAmbiguous()) return false;
        const QKeySequence key = static_cast<QShortcutEvent*>(e)->key();
        // Disabled and hidden buttons are passed over, so the letter goes to the first one the
        // user could actually press.
        for (TWinControl* c : form_->tabOrder_) {
            auto* button = qobject_cast<QAbstractButton*>(c->Widget());
            if (!button || !button->isEnabled() || !button->isVisible()) continue;
            // The key is compared with the one the toolkit derives from the button's text:
            // "&Ouvrir" answers Alt+O.
            if (QKeySequence::mnemonic(button->text()) != key) continue;
            button->animateClick();
            // Swallows the event; otherwise the toolkit would also move the focus.
            return true;
        }
        return false;
    }

private:
    TForm* form_;
};

// Caption and the client sizes store nothing themselves: their getters and setters work on the
// window. The base class receives the new FormWindow first, which is why widget_ can already be
// used for dialog_.
TForm::TForm(TComponent* owner)
    : TWinControl(owner, new FormWindow(this)),
      Caption([this] { return S(widget_->windowTitle()); }, [this](const AnsiString& c) { widget_->setWindowTitle(Q(c)); }),
      ClientWidth([this] { return widget_->width(); }, [this](const int& w) { widget_->setFixedWidth(w); }),
      ClientHeight([this] { return widget_->height(); }, [this](const int& h) { widget_->setFixedHeight(h); }),
      dialog_(static_cast<QDialog*>(widget_)) {
    widget_->setAcceptDrops(true);
    std::lock_guard lock(gFormsMutex);
    gForms.insert(this);
}

TForm::~TForm() {
    // Told before the lock is taken. The mutex is not recursive, so a call from there to
    // FormFromHandle would block if it were already held.
    if (Application) Application->FormDestroyed(this);
    std::lock_guard lock(gFormsMutex);
    gForms.erase(this);
}

// The handle is only compared with the living forms and never followed, so a stale or foreign
// value gives null. The lock ends on return and does not keep the form alive afterwards.
TForm* FormFromHandle(HWND handle) {
    std::lock_guard lock(gFormsMutex);
    auto* form = reinterpret_cast<TForm*>(handle);
    return gForms.count(form) ? form : nullptr;
}

// A handle is the address of the form object, not a window number of the system. FormFromHandle is
// the way back.
HWND TForm::Handle() const { return reinterpret_cast<HWND>(const_cast<TForm*>(this)); }

int TForm::ShowModal() {
    // Clears what an earlier run left behind, since Close() keeps any result that is already set.
    ModalResult = mrNone;
    Window(dialog_)->modal = true;
    // Modal to the main form only: a worker's own boxes, which have no owner, must stay
    // usable. Without a main form (or for the main form itself) the whole application.
    TForm* owner = Application ? Application->MainForm() : nullptr;
    if (owner && owner != this) {
        // Asking for winId() makes the toolkit create the native window. Without it windowHandle()
        // could still be null, both here and for the owner.
        dialog_->winId();
        owner->Widget()->winId();
        // Both the owner and the modality have to be set before exec() shows the window.
        dialog_->windowHandle()->setTransientParent(owner->Widget()->windowHandle());
        dialog_->setWindowModality(Qt::WindowModal);
    } else {
        dialog_->setWindowModality(Qt::ApplicationModal);
    }
    // Runs an event loop of its own and returns once Close() has called done(). Its return value
    // is not used: the answer is in ModalResult.
    dialog_->exec();
    Window(dialog_)->modal = false;
    if (ModalResult == mrNone) ModalResult = mrCancel;
    return ModalResult;
}

void TForm::Show() { dialog_->show(); }

bool TForm::Showing() const { return dialog_->isVisible(); }

// A minimised window keeps the toolkit's focus under some window managers (openbox):
// it is not in front of the user all the same.
bool TForm::Active() const {
    return dialog_->isVisible() && !dialog_->isMinimized() && dialog_->isActiveWindow();
}

// A modal form ends its loop with the result a button may have set, or mrCancel if there is none.
// Any other form is merely hidden; the object lives on and can be shown again.
void TForm::Close() {
    if (Window(dialog_)->modal) {
        if (ModalResult == mrNone) ModalResult = mrCancel;
        dialog_->done(ModalResult);
        return;
    }
    dialog_->hide();
    // Closing the main form ends the program.
    if (Application && Application->MainForm() == this) Application->Terminate();
}

// The first match in resource order counts. isHidden() is true only for a button hidden on
// purpose, so the search also works before the window is shown. A disabled button is returned too;
// the key handler checks that itself.
TButton* TForm::DefaultButton() const {
    for (TControl* c : ResourceControls)
        if (auto* b = dynamic_cast<TButton*>(c); b && b->Default && !b->Widget()->isHidden()) return b;
    return nullptr;
}

TButton* TForm::CancelButton() const {
    // Several may answer Escape in turn (Stoppe while a job runs, Fermer otherwise): the
    // first one enabled.
    TButton* first = nullptr;
    // With only disabled candidates the first of them is returned, so the caller learns that a
    // Cancel button exists; Escape then does nothing.
    for (TControl* c : ResourceControls)
        if (auto* b = dynamic_cast<TButton*>(c); b && b->Cancel && !b->Widget()->isHidden()) {
            if (b->Enabled()) return b;
            if (!first) first = b;
        }
    return first;
}

// False means an unknown name or an unsuitable value, and ApplyProperties turns it into an error
// with file and line. Names not handled here go on to the base class.
bool TForm::SetProperty(const std::string& name, const ResValue& v) {
    auto integer = [&](const std::function<void(int)>& set) {
        if (v.kind != ResValue::Integer) return false;
        set(static_cast<int>(v.integer));
        return true;
    };
    if (name == "Caption" && v.kind == ResValue::String) { Caption = v.text; return true; }
    if (name == "ClientWidth") return integer([&](int w) { ClientWidth = w; });
    if (name == "ClientHeight") return integer([&](int h) { ClientHeight = h; });
    // The designed position and outer size give way to the client size and centring.
    if (name == "Left" || name == "Top" || name == "Width" || name == "Height") return integer([](int) {});
    // Accepted without effect so that a resource carrying them still loads; a value of the wrong
    // kind is still refused.
    if (name == "PixelsPerInch" || name == "TextHeight") return integer([](int) {});
    if (name == "OldCreateOrder" || name == "Scaled") return v.kind == ResValue::Boolean;
    if (name == "Icon" && v.kind == ResValue::String) {
        icon_.LoadFromResourceName(v.text);
        // The window icon changes only if there is a picture; without one the property still
        // counts as handled.
        if (const QPixmap* p = icon_.Pixmap()) widget_->setWindowIcon(QIcon(*p));
        return true;
    }
    if (name == "BorderStyle" && v.kind == ResValue::Identifier) {
        static const std::map<std::string, TBorderStyle> styles{
            {"bsNone", bsNone}, {"bsSingle", bsSingle}, {"bsSizeable", bsSizeable}, {"bsDialog", bsDialog},
            {"bsToolWindow", bsToolWindow}, {"bsSizeToolWin", bsSizeToolWin}};
        auto it = styles.find(v.text);
        if (it == styles.end()) return false;
        BorderStyle = it->second;
        return true;
    }
    if (name == "BorderIcons" && v.kind == ResValue::Set) {
        static const std::map<std::string, TBorderIcon> icons{
            {"biSystemMenu", biSystemMenu}, {"biMinimize", biMinimize}, {"biMaximize", biMaximize}, {"biHelp", biHelp}};
        // Collected in a set of its own first, so an unknown item leaves BorderIcons as it was.
        std::set<TBorderIcon> set;
        for (const auto& item : v.items) {
            auto it = icons.find(item);
            if (it == icons.end()) return false;
            set.insert(it->second);
        }
        BorderIcons = set;
        return true;
    }
    if (name == "Position" && v.kind == ResValue::Identifier) {
        static const std::map<std::string, TPosition> positions{
            {"poDesigned", poDesigned}, {"poDefault", poDefault}, {"poScreenCenter", poScreenCenter},
            {"poDesktopCenter", poDesktopCenter}, {"poMainFormCenter", poMainFormCenter},
            {"poOwnerFormCenter", poOwnerFormCenter}};
        auto it = positions.find(v.text);
        if (it == positions.end()) return false;
        Position = it->second;
        return true;
    }
    return TWinControl::SetProperty(name, v);
}

// Style and icons act together. With all icons listed, bsDialog gets a close button only, bsSingle
// also gets minimise, and bsSizeable gets maximise as well.
void TForm::ApplyBorder() {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (BorderIcons.count(biSystemMenu)) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (BorderIcons.count(biMinimize) && BorderStyle != bsDialog) flags |= Qt::WindowMinimizeButtonHint;
    if (BorderIcons.count(biMaximize) && BorderStyle == bsSizeable) flags |= Qt::WindowMaximizeButtonHint;
    // Changing the flags hides a window that is already visible, so this belongs before the first
    // show.
    widget_->setWindowFlags(flags);
    if (BorderStyle != bsSizeable) widget_->setFixedSize(widget_->width(), widget_->height());
}

// The border waits until all properties are read, so the order of BorderStyle, BorderIcons and the
// sizes in the resource does not matter.
void TForm::Loaded() {
    TWinControl::Loaded();
    ApplyBorder();
}

// Returns the slot itself, not a copy: ApplyProperties writes the handler through this pointer.
TNotifyEvent* TForm::Event(const std::string& name) {
    return name == "OnCreate" ? &OnCreate : TWinControl::Event(name);
}

namespace {

// Applies the properties of one resource object to its component.
void ApplyProperties(TComponent* component, const ResObject& obj, const std::string& file,
                     FormBindings& bindings) {
    for (const ResProperty& p : obj.properties) {
        // An event needs both the prefix and an identifier as its value, as in OnClick =
        // ButtonClick. Any other value under such a name is treated as an ordinary property.
        if (p.name.size() > 2 && p.name.rfind("On", 0) == 0 && p.value.kind == ResValue::Identifier) {
            TNotifyEvent* slot = component->Event(p.name);
            if (!slot) throw FormResourceError(file, p.line, "événement inconnu " + obj.className + "." + p.name);
            auto it = bindings.handlers().find(p.value.text);
            if (it == bindings.handlers().end())
                throw FormResourceError(file, p.line, "gestionnaire inconnu " + p.value.text);
            // Remembered for the check at the end of InitFromResource, which refuses a declared
            // handler that no event uses.
            it->second.used = true;
            *slot = it->second.call;
            continue;
        }
        if (!component->SetProperty(p.name, p.value))
            throw FormResourceError(file, p.line, "propriété inconnue ou valeur invalide " + obj.className + "." + p.name);
    }
}

// A label's caption as a name: without its letter mark and its closing " :".
QString NameFromCaption(const AnsiString& caption) {
    const QString text = Q(caption);
    QString name;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Steps past the mark and keeps the character behind it: "&Nom :" becomes "Nom :" and
        // finally "Nom", while "&&" leaves one "&". A mark at the very end is dropped.
        if (text[i] == '&' && ++i == text.size()) break;
        name += text[i];
    }
    name = name.trimmed();
    while (name.endsWith(':')) name = name.chopped(1).trimmed();
    return name;
}

// The label that describes `control`: the one naming it as its FocusControl, else a
// label of no other control just above it or just before it on its line.
TLabel* LabelOf(const std::vector<TControl*>& controls, const TWinControl* control) {
    for (TControl* c : controls)
        if (auto* l = dynamic_cast<TLabel*>(c); l && l->FocusControl == control) return l;
    // The widest gap, in pixels, at which a label still counts as belonging to the control.
    constexpr int kNear = 8;
    const QRect r = control->Widget()->geometry();
    for (TControl* c : controls) {
        auto* l = dynamic_cast<TLabel*>(c);
        if (!l || l->FocusControl || l->Parent() != control->Parent() || l->Caption().empty()) continue;
        // The two rectangles can be compared because both controls have the same parent, which the
        // test above ensures.
        const QRect g = l->Widget()->geometry();
        const bool across = g.left() < r.right() && r.left() < g.right();
        const bool level = g.top() < r.bottom() && r.top() < g.bottom();
        // A label whose bottom is at 38 belongs to a control whose top is at 45, a gap of 7,
        // provided they overlap horizontally. The label's centre must lie above the control, but a
        // slight overlap of the edges is allowed.
        const bool above = g.center().y() < r.top() && r.top() - g.bottom() <= kNear && across;
        const bool before = g.center().x() < r.left() && r.left() - g.right() <= kNear && level;
        if (above || before) return l;
    }
    return nullptr;
}

// Screen readers get a name for every control that shows none of its own: its label's,
// else one for what it is.
void NameControls(const std::vector<TControl*>& controls) {
    for (TControl* c : controls) {
        auto* control = dynamic_cast<TWinControl*>(c);
        if (!control) continue;
        QWidget* w = control->Widget();
        // A name given earlier is kept, and buttons are left out because their text already serves
        // as a name.
        if (!w->accessibleName().isEmpty() || qobject_cast<QAbstractButton*>(w)) continue;
        if (TLabel* label = LabelOf(controls, control)) w->setAccessibleName(NameFromCaption(label->Caption()));
        else if (qobject_cast<QProgressBar*>(w)) w->setAccessibleName(QStringLiteral("Progression"));
        else if (qobject_cast<QStatusBar*>(w)) w->setAccessibleName(QStringLiteral("État"));
    }
}

}  // namespace

// Builds the form in a fixed order: its own properties, then the components, the check of the
// bindings, Loaded, names, tab order and lastly OnCreate. Any mismatch between resource and
// program throws before OnCreate has run.
void TForm::InitFromResource(const std::string& resourceName) {
    FormResourceText res = LoadFormResource(resourceName);
    ResObject root = ParseFormResource(res.text, res.file);
    FormBindings bindings;
    // The form declares here which fields and handlers it expects. Both directions are checked:
    // the resource may not name an unknown handler, nor leave a declared field or handler unused.
    DeclareBindings(bindings);

    Name = root.name;
    // Components first take the form's font, unless they name their own.
    ApplyProperties(this, root, res.file, bindings);
    widget_->setFont(font_.ToQFont());

    std::vector<TComponent*> created;
    // A std::function, because the lambda has to call itself for nested objects, which a lambda
    // held in an auto variable cannot do by name.
    std::function<void(const ResObject&, TWinControl*)> build = [&](const ResObject& obj, TWinControl* parent) {
        // The form owns each component, however deeply nested; only the visual parent follows the
        // nesting.
        TComponent* c = ComponentRegistry::Instance().create(obj.className, this);
        if (!c) throw FormResourceError(res.file, obj.line, "classe inconnue " + obj.className);
        c->Name = obj.name;
        created.push_back(c);
        auto* control = dynamic_cast<TControl*>(c);
        if (control) {
            control->SetParent(parent);
            // Filled in resource order, parents before their children. The search for buttons, the
            // labels and the tab order build on that. Components that are not controls do not
            // appear here.
            ResourceControls.push_back(control);
        }
        ApplyProperties(c, obj, res.file, bindings);
        auto field = bindings.fields().find(obj.name);
        if (field != bindings.fields().end()) {
            // Fails when the component's class does not fit the field declared under that name.
            if (!field->second.bind(c))
                throw FormResourceError(res.file, obj.line, "type inattendu pour " + obj.name + " : " + obj.className);
            field->second.used = true;
        }
        auto* winControl = dynamic_cast<TWinControl*>(c);
        for (const ResObject& child : obj.children) {
            // Only a windowed control can be a parent, so a child inside a label or a dialog
            // component is an error.
            if (!winControl) throw FormResourceError(res.file, child.line, obj.name + " ne peut contenir " + child.name);
            build(child, winControl);
        }
    };
    for (const ResObject& child : root.children) build(child, this);

    for (auto& [name, field] : bindings.fields())
        if (!field.used) throw FormResourceError(res.file, root.line, "composant absent de la fiche : " + name);
    for (auto& [name, handler] : bindings.handlers())
        if (!handler.used) throw FormResourceError(res.file, root.line, "gestionnaire absent de la fiche : " + name);

    // Runs after the checks, with all components in place, so Loaded can rely on its siblings. The
    // form itself comes last.
    for (TComponent* c : created) c->Loaded();
    Loaded();
    NameControls(ResourceControls);

    // Tab order: windowed controls by TabOrder, then creation order.
    std::vector<TWinControl*> order;
    for (TControl* c : ResourceControls)
        if (auto* w = dynamic_cast<TWinControl*>(c); w && w->Widget()->focusPolicy() != Qt::NoFocus) order.push_back(w);
    // Negative values mean no order given and go to the end: 1, -1, 0 becomes 0, 1, -1. The sort
    // must be stable, so that equal values keep their creation order.
    std::stable_sort(order.begin(), order.end(), [](TWinControl* a, TWinControl* b) {
        return (a->TabOrder < 0 ? INT32_MAX : a->TabOrder) < (b->TabOrder < 0 ? INT32_MAX : b->TabOrder);
    });
    // Links (labels with a click handler) come after the windowed controls.
    std::vector<QWidget*> chain;
    for (TWinControl* w : order) chain.push_back(w->Widget());
    for (TControl* c : ResourceControls)
        if (dynamic_cast<TLabel*>(c) && c->Widget()->focusPolicy() != Qt::NoFocus) chain.push_back(c->Widget());
    // The toolkit takes the order pair by pair, so the pairs have to be linked from front to back.
    for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    // Without the links, and set before the filters below are installed, as AcceleratorRule walks
    // this list to find its button.
    tabOrder_ = order;
    auto* accelerators = new AcceleratorRule(this);
    // One filter object serves all buttons; it sits on each of them because the shortcut event is
    // delivered to the button itself.
    for (TControl* c : ResourceControls)
        if (qobject_cast<QAbstractButton*>(c->Widget())) c->Widget()->installEventFilter(accelerators);
    if (!order.empty()) order.front()->Widget()->setFocus(Qt::OtherFocusReason);

    // Comes last so that the handler finds fields bound, events connected and the focus set.
    CallHandler(OnCreate, this);
}

namespace platform_detail {

// Gives null both for no owner and for a handle whose form no longer exists, so a box opened late
// gets no dangling parent.
QWidget* OwnerWidget(HWND owner) {
    TForm* form = owner ? FormFromHandle(owner) : nullptr;
    return form ? form->Widget() : nullptr;
}

}  // namespace platform_detail
