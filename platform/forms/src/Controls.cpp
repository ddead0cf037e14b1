// The standard components over Qt widgets: the control itself and the label. The
// controls the user acts on are in ControlsInput.cpp, those that show in ControlsDisplay.cpp.
#include <platform/Controls.h>
#include <platform/FormResource.h>
#include <platform/Forms.h>

#include <runtime/QtText.h>

#include "ControlProperties.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QStyleOption>
#include <QStylePainter>

#include <algorithm>
#include <map>

using platform_detail::AsBool;
using platform_detail::AsInt;
using platform_detail::AsString;
using platform_detail::Assign;
using platform_detail::Q;
using platform_detail::S;

// ---- resource value helpers ----
namespace {

// An integer is taken as the colour unchecked, and an identifier must be in the table. An unknown
// name gives nullopt, which Assign turns into false, so the font keeps its colour.
std::optional<TColor> AsColor(const ResValue& v) {
    static const std::map<std::string, TColor> names{
        {"clBlack", clBlack}, {"clBlue", clBlue}, {"clRed", clRed}, {"clWhite", clWhite},
        {"clWindowText", clWindowText}, {"clBtnFace", clBtnFace}};
    if (v.kind == ResValue::Integer) return static_cast<TColor>(v.integer);
    if (v.kind != ResValue::Identifier) return std::nullopt;
    auto it = names.find(v.text);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

std::optional<TCursor> AsCursor(const ResValue& v) {
    static const std::map<std::string, TCursor> names{
        {"crDefault", crDefault}, {"crHourGlass", crHourGlass}, {"crHandPoint", crHandPoint}};
    if (v.kind == ResValue::Integer) return static_cast<TCursor>(v.integer);
    if (v.kind != ResValue::Identifier) return std::nullopt;
    auto it = names.find(v.text);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

// crDefault does not need a case here: the Cursor setter handles it before calling this. A number
// read from a resource that matches neither case shows the arrow.
Qt::CursorShape ToQtCursor(TCursor c) {
    switch (c) {
    case crHourGlass: return Qt::WaitCursor;
    case crHandPoint: return Qt::PointingHandCursor;
    default: return Qt::ArrowCursor;
    }
}

// `sub` is the property name without its "Font." prefix. False means an unknown name, a value of
// the wrong type or an unknown identifier.
bool SetFontProperty(TFont& font, const std::string& sub, const ResValue& v) {
    if (sub == "Name") return Assign<std::string>(AsString(v), [&](auto& s) { font.Name = s; });
    if (sub == "Height") return Assign<int>(AsInt(v), [&](auto& h) { font.Height = h; });
    if (sub == "Charset") {
        if (v.kind == ResValue::Identifier) return true;   // character sets mean nothing in UTF-8
        return Assign<int>(AsInt(v), [&](auto& c) { font.Charset = c; });
    }
    if (sub == "Color") return Assign<TColor>(AsColor(v), [&](auto& c) { font.Color = c; });
    if (sub == "Style" && v.kind == ResValue::Set) {
        static const std::map<std::string, TFontStyle> styles{
            {"fsBold", fsBold}, {"fsItalic", fsItalic}, {"fsUnderline", fsUnderline}, {"fsStrikeOut", fsStrikeOut}};
        // Filled apart from the font, so that one unknown name refuses the whole value: after
        // fsBold and then an unknown style, the font still has its former Style.
        TFontStyles set;
        for (const auto& item : v.items) {
            auto it = styles.find(item);
            if (it == styles.end()) return false;
            set.insert(it->second);
        }
        font.Style = set;
        return true;
    }
    return false;
}

}  // namespace

// ---- TControl ----
TControl::TControl(TComponent* owner, QWidget* widget)
    : TComponent(owner),
      Left([this] { return widget_->x(); }, [this](const int& v) { widget_->move(v, widget_->y()); }),
      Top([this] { return widget_->y(); }, [this](const int& v) { widget_->move(widget_->x(), v); }),
      Width([this] { return widget_->width(); }, [this](const int& v) { widget_->resize(v, widget_->height()); }),
      Height([this] { return widget_->height(); }, [this](const int& v) { widget_->resize(widget_->width(), v); }),
      Enabled([this] { return widget_->isEnabled(); }, [this](const bool& v) { widget_->setEnabled(v); }),
      Visible([this] { return !widget_->isHidden(); }, [this](const bool& v) { widget_->setVisible(v); }),
      Cursor([this] { return cursor_; },
             [this](const TCursor& c) {
                 cursor_ = c;
                 // Unsetting lets the widget show its parent's cursor again, where setting an
                 // arrow would override the parent's.
                 if (c == crDefault) widget_->unsetCursor();
                 else widget_->setCursor(ToQtCursor(c));
             }),
      Hint([this] { return S(widget_->toolTip()); }, [this](const AnsiString& h) { widget_->setToolTip(Q(h)); }),
      widget_(widget) {
    // Connected after the property setup, so that a later change to the font reaches the widget
    // through FontChanged.
    font_.OnChange = [this] { FontChanged(); };
}

TControl::~TControl() {
    // Owned controls go first: their widgets live inside ours.
    DestroyComponents();
    // The parent's list holds plain pointers, so this control must leave it before it is gone.
    if (parent_) {
        auto& v = parent_->Controls;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    delete widget_;
}

void TControl::SetBounds(int left, int top, int width, int height) {
    widget_->setGeometry(left, top, width, height);
}

void TControl::SetParent(TWinControl* parent) {
    parent_ = parent;
    widget_->setParent(parent ? parent->Widget() : nullptr);
    if (parent) parent->Controls.push_back(this);
}

void TControl::Click() { CallHandler(OnClick, this); }

// Qt also reports a widget as disabled when an ancestor is, so a control on a disabled parent
// cannot take the focus. Visibility is not looked at.
bool TControl::CanFocus() const { return widget_->isEnabled() && widget_->focusPolicy() != Qt::NoFocus; }
bool TControl::Focused() const { return widget_->hasFocus(); }
void TControl::SetFocus() { widget_->setFocus(Qt::OtherFocusReason); }

// Runs on a change of the font and again from Loaded. With ParentFont set, the widget keeps the
// inherited typeface and size, but the colour is still applied.
void TControl::FontChanged() {
    if (!ParentFont) widget_->setFont(font_.ToQFont());
    QPalette pal = widget_->palette();
    if (font_.Color != clWindowText) {
        TColor c = font_.Color;
        // Red is in the low byte and blue in the third, the reverse of the usual RGB notation:
        // 0xFF8000 gives red 0, green 128, blue 255.
        pal.setColor(QPalette::WindowText, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
    } else {
        // A default-built palette is the application's, so going back to clWindowText drops a
        // colour set earlier instead of keeping it.
        pal.setColor(QPalette::WindowText, widget_->style() ? QPalette().color(QPalette::WindowText)
                                                            : pal.color(QPalette::WindowText));
    }
    widget_->setPalette(pal);
}

// Derived controls try their own names first and end up here. Values go through the same property
// setters that code uses, so a loaded value takes effect on the widget at once. False reports an
// unknown name or an unsuitable value.
bool TControl::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Left") return Assign<int>(AsInt(v), [&](auto& x) { Left = x; });
    if (name == "Top") return Assign<int>(AsInt(v), [&](auto& x) { Top = x; });
    if (name == "Width") return Assign<int>(AsInt(v), [&](auto& x) { Width = x; });
    if (name == "Height") return Assign<int>(AsInt(v), [&](auto& x) { Height = x; });
    if (name == "Enabled") return Assign<bool>(AsBool(v), [&](auto& x) { Enabled = x; });
    if (name == "Visible") return Assign<bool>(AsBool(v), [&](auto& x) { Visible = x; });
    if (name == "Cursor") return Assign<TCursor>(AsCursor(v), [&](auto& x) { Cursor = x; });
    if (name == "Hint") return Assign<std::string>(AsString(v), [&](auto& x) { Hint = x; });
    if (name == "ParentFont") return Assign<bool>(AsBool(v), [&](auto& x) { ParentFont = x; });
    // Beyond the class library: the name screen readers give the control.
    if (name == "AccessibleName") return Assign<std::string>(AsString(v), [&](auto& x) { widget_->setAccessibleName(Q(x)); });
    if (name == "Align" && v.kind == ResValue::Identifier) {
        static const std::map<std::string, TAlign> aligns{
            {"alNone", alNone}, {"alTop", alTop}, {"alBottom", alBottom},
            {"alLeft", alLeft}, {"alRight", alRight}, {"alClient", alClient}};
        auto it = aligns.find(v.text);
        if (it == aligns.end()) return false;
        Align = it->second;
        return true;
    }
    // Matches only at the start of the name: "Font.Height" passes "Height" on. ParentFont is
    // cleared first because FontChanged, at the latest when Loaded calls it, leaves the widget's
    // font alone while the flag is set.
    if (name.rfind("Font.", 0) == 0) {
        ParentFont = false;
        return SetFontProperty(font_, name.substr(5), v);
    }
    return false;
}

void TControl::Loaded() {
    if (!ParentFont) FontChanged();
}

// Returns the address of the handler itself, so that the caller can fill it in by name; null tells
// it that there is no such event.
TNotifyEvent* TControl::Event(const std::string& name) { return name == "OnClick" ? &OnClick : nullptr; }

bool TWinControl::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "TabOrder") return Assign<int>(AsInt(v), [&](auto& x) { TabOrder = x; });
    if (name == "TabStop") {
        return Assign<bool>(AsBool(v), [&](auto& x) {
            TabStop = x;
            // NoFocus refuses the focus from a mouse click as well as from Tab, and makes CanFocus
            // answer false.
            if (!x) widget_->setFocusPolicy(Qt::NoFocus);
        });
    }
    return TControl::SetProperty(name, v);
}

// ---- TLabel ----
namespace {
// A label that fires its control's click. One with a click handler is a link: Tab
// reaches it, Enter or Space follows it, and screen readers see a link.
class ClickLabel : public QLabel {
public:
    std::function<void()> clicked;
    // The focus policy doubles as the mark of a link: a new label has NoFocus, and TLabel::Loaded
    // raises it when there is a click handler. Key handling and the accessible role both depend on
    // it.
    bool IsLink() const { return focusPolicy() != Qt::NoFocus; }
protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        QLabel::mouseReleaseEvent(e);
        // The pointer must still be over the label at release, so pressing, dragging away and
        // letting go cancels the click.
        if (clicked && rect().contains(mapFromGlobal(QCursor::pos()))) clicked();
    }
    void keyPressEvent(QKeyEvent* e) override {
        const bool follow = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space;
        // Returning without the base call keeps the key from going on to the parent widget. Enter
        // with Ctrl held, or a label that is not a link, takes the ordinary path below.
        if (IsLink() && follow && e->modifiers() == Qt::NoModifier) {
            e->accept();
            if (clicked) clicked();
            return;
        }
        QLabel::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent* e) override {
        QLabel::paintEvent(e);
        if (!hasFocus()) return;
        // The keyboard's place, drawn inside the label so that its size stays.
        QStylePainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.backgroundColor = palette().color(QPalette::Window);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }
};

// What a screen reader gets for a link label: the role of link, a name, and a single press action
// that runs the same callback as the mouse and the keyboard.
class AccessibleLink : public QAccessibleWidget {
public:
    explicit AccessibleLink(ClickLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}
    QString text(QAccessible::Text t) const override {
        auto* label = static_cast<QLabel*>(widget());
        // A name set through the AccessibleName property wins; without one, the visible caption is
        // read out.
        if (t == QAccessible::Name) return label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        auto* label = static_cast<ClickLabel*>(widget());
        if (action == pressAction() && label->clicked) label->clicked();
    }
};

// Qt calls this for objects of many classes. Null lets it go on to its own interfaces, which is
// also what a ClickLabel gets as long as it is not yet a link.
QAccessibleInterface* LinkAccessible(const QString&, QObject* object) {
    auto* label = dynamic_cast<ClickLabel*>(object);
    if (label && label->IsLink()) return new AccessibleLink(label);
    return nullptr;
}
}  // namespace

TLabel::TLabel(TComponent* owner)
    : TControl(owner, new ClickLabel),
      Caption([this] { return caption_; },
              [this](const AnsiString& c) {
                  // Kept beside the widget's text so that reading Caption gives back the exact
                  // string assigned, whatever the conversion to Qt's text does to it.
                  caption_ = c;
                  static_cast<QLabel*>(widget_)->setText(Q(c));
                  if (AutoSize) widget_->adjustSize();
              }) {
    auto* label = static_cast<ClickLabel*>(widget_);
    // Without this Qt would guess the format, and a caption that looks like HTML would lose its
    // tags instead of showing as written.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 0);
    // Mouse, keyboard and screen reader all arrive here, so that Click, and through it OnClick, is
    // the one way a label is followed.
    label->clicked = [this] { Click(); };
    // A static initialiser runs once, so the factory is installed by the first label built and not
    // again by the later ones.
    static const bool links = (QAccessible::installFactory(LinkAccessible), true);
    (void)links;
}

bool TLabel::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Caption") return Assign<std::string>(AsString(v), [&](auto& x) { Caption = x; });
    // Only stores the flag. The size follows at the next caption change or in Loaded, so the order
    // of Caption and AutoSize in the resource does not matter.
    if (name == "AutoSize") return Assign<bool>(AsBool(v), [&](auto& x) { AutoSize = x; });
    // Named now, found once every component of the form exists.
    if (name == "FocusControl" && v.kind == ResValue::Identifier) {
        focusControlName_ = v.text;
        return true;
    }
    return TControl::SetProperty(name, v);
}

// The base class goes first because it applies the label's own font, and adjustSize must measure
// the caption in that font.
void TLabel::Loaded() {
    TControl::Loaded();
    if (AutoSize) widget_->adjustSize();
    // A label the user clicks is a link the keyboard reaches too.
    if (OnClick) {
        // Must come before the accessibility query below: LinkAccessible looks at the focus
        // policy, so an interface made from here on is already a link, and only one cached earlier
        // has another role.
        widget_->setFocusPolicy(Qt::StrongFocus);
        // Screen readers see a link from now on: an interface made for the plain label
        // while it was being built goes.
        if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget_); a && a->role() != QAccessible::Link)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(a));
    }
    if (!focusControlName_.empty() && Owner()) {
        // The cast gives null both when the owner has no component of that name and when the one
        // found is not a TWinControl; either way loading stops with the exception.
        FocusControl = dynamic_cast<TWinControl*>(Owner()->FindComponent(focusControlName_));
        if (!FocusControl) throw Exception("FocusControl inconnu : " + focusControlName_);
        // With a buddy, Qt reads an ampersand in the caption as marking a shortcut key that moves
        // the focus to that control.
        static_cast<QLabel*>(widget_)->setBuddy(FocusControl->Widget());
    }
}
