// The standard components over Qt widgets.
#include <platform/Controls.h>
#include <platform/FormResource.h>
#include <platform/Forms.h>

#include <runtime/QtText.h>

#include "FileDrop.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBitmap>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOption>
#include <QStylePainter>
#include <QUrl>

#include <algorithm>
#include <map>

using platform_detail::Q;
using platform_detail::S;

// ---- resource value helpers ----
namespace {

std::optional<int> AsInt(const ResValue& v) {
    if (v.kind != ResValue::Integer) return std::nullopt;
    return static_cast<int>(v.integer);
}
std::optional<bool> AsBool(const ResValue& v) {
    if (v.kind != ResValue::Boolean) return std::nullopt;
    return v.boolean;
}
std::optional<std::string> AsString(const ResValue& v) {
    if (v.kind != ResValue::String) return std::nullopt;
    return v.text;
}

template <class T>
bool Assign(std::optional<T> value, const std::function<void(const T&)>& set) {
    if (!value) return false;
    set(*value);
    return true;
}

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

Qt::CursorShape ToQtCursor(TCursor c) {
    switch (c) {
    case crHourGlass: return Qt::WaitCursor;
    case crHandPoint: return Qt::PointingHandCursor;
    default: return Qt::ArrowCursor;
    }
}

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
                 if (c == crDefault) widget_->unsetCursor();
                 else widget_->setCursor(ToQtCursor(c));
             }),
      Hint([this] { return S(widget_->toolTip()); }, [this](const AnsiString& h) { widget_->setToolTip(Q(h)); }),
      widget_(widget) {
    font_.OnChange = [this] { FontChanged(); };
}

TControl::~TControl() {
    // Owned controls go first: their widgets live inside ours.
    DestroyComponents();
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

bool TControl::CanFocus() const { return widget_->isEnabled() && widget_->focusPolicy() != Qt::NoFocus; }
bool TControl::Focused() const { return widget_->hasFocus(); }
void TControl::SetFocus() { widget_->setFocus(Qt::OtherFocusReason); }

void TControl::FontChanged() {
    if (!ParentFont) widget_->setFont(font_.ToQFont());
    QPalette pal = widget_->palette();
    if (font_.Color != clWindowText) {
        TColor c = font_.Color;
        pal.setColor(QPalette::WindowText, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
    } else {
        pal.setColor(QPalette::WindowText, widget_->style() ? QPalette().color(QPalette::WindowText)
                                                            : pal.color(QPalette::WindowText));
    }
    widget_->setPalette(pal);
}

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
    if (name.rfind("Font.", 0) == 0) {
        ParentFont = false;
        return SetFontProperty(font_, name.substr(5), v);
    }
    return false;
}

void TControl::Loaded() {
    if (!ParentFont) FontChanged();
}

TNotifyEvent* TControl::Event(const std::string& name) { return name == "OnClick" ? &OnClick : nullptr; }

bool TWinControl::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "TabOrder") return Assign<int>(AsInt(v), [&](auto& x) { TabOrder = x; });
    if (name == "TabStop") {
        return Assign<bool>(AsBool(v), [&](auto& x) {
            TabStop = x;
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
    bool IsLink() const { return focusPolicy() != Qt::NoFocus; }
protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        QLabel::mouseReleaseEvent(e);
        if (clicked && rect().contains(mapFromGlobal(QCursor::pos()))) clicked();
    }
    void keyPressEvent(QKeyEvent* e) override {
        const bool follow = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space;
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

class AccessibleLink : public QAccessibleWidget {
public:
    explicit AccessibleLink(ClickLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}
    QString text(QAccessible::Text t) const override {
        auto* label = static_cast<QLabel*>(widget());
        if (t == QAccessible::Name) return label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        auto* label = static_cast<ClickLabel*>(widget());
        if (action == pressAction() && label->clicked) label->clicked();
    }
};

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
                  caption_ = c;
                  static_cast<QLabel*>(widget_)->setText(Q(c));
                  if (AutoSize) widget_->adjustSize();
              }) {
    auto* label = static_cast<ClickLabel*>(widget_);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 0);
    label->clicked = [this] { Click(); };
    static const bool links = (QAccessible::installFactory(LinkAccessible), true);
    (void)links;
}

bool TLabel::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Caption") return Assign<std::string>(AsString(v), [&](auto& x) { Caption = x; });
    if (name == "AutoSize") return Assign<bool>(AsBool(v), [&](auto& x) { AutoSize = x; });
    // Named now, found once every component of the form exists.
    if (name == "FocusControl" && v.kind == ResValue::Identifier) {
        focusControlName_ = v.text;
        return true;
    }
    return TControl::SetProperty(name, v);
}

void TLabel::Loaded() {
    TControl::Loaded();
    if (AutoSize) widget_->adjustSize();
    // A label the user clicks is a link the keyboard reaches too.
    if (OnClick) {
        widget_->setFocusPolicy(Qt::StrongFocus);
        // Screen readers see a link from now on: an interface made for the plain label
        // while it was being built goes.
        if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget_); a && a->role() != QAccessible::Link)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(a));
    }
    if (!focusControlName_.empty() && Owner()) {
        FocusControl = dynamic_cast<TWinControl*>(Owner()->FindComponent(focusControlName_));
        if (!FocusControl) throw Exception("FocusControl inconnu : " + focusControlName_);
        static_cast<QLabel*>(widget_)->setBuddy(FocusControl->Widget());
    }
}

// ---- file drops ----
namespace platform_detail {

std::optional<std::string> DroppedFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return std::nullopt;
    // The file system's bytes, also for a name that is not valid UTF-8.
    const QByteArray encoded = urls.front().path(QUrl::FullyEncoded).toLatin1();
    const QByteArray path = QByteArray::fromPercentEncoding(encoded);
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

bool DropFileInto(TEdit* edit, const QMimeData* data) {
    const auto path = DroppedFile(data);
    if (!edit || !path || !edit->Enabled()) return false;
    edit->Text = *path;
    edit->SetFocus();
    return true;
}

}  // namespace platform_detail

// ---- TEdit ----
namespace {
// A file dropped on the edit replaces its text with the file's path (not the address
// that the toolkit would insert at the cursor).
class PathEdit : public QLineEdit {
public:
    TEdit* edit = nullptr;
protected:
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (platform_detail::DroppedFile(e->mimeData())) e->acceptProposedAction();
        else QLineEdit::dragEnterEvent(e);
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (platform_detail::DroppedFile(e->mimeData())) e->acceptProposedAction();
        else QLineEdit::dragMoveEvent(e);
    }
    void dropEvent(QDropEvent* e) override {
        if (platform_detail::DropFileInto(edit, e->mimeData())) e->acceptProposedAction();
        else QLineEdit::dropEvent(e);
    }
};
}  // namespace

// A name that is not valid UTF-8 (a Latin-1 byte from an old archive) shows with a
// replacement character; the edit gives back its bytes until the user changes it.
TEdit::TEdit(TComponent* owner)
    : TWinControl(owner, new PathEdit),
      Text([this] {
               const QString shown = static_cast<QLineEdit*>(widget_)->text();
               return shown == Q(bytes_) ? bytes_ : S(shown);
           },
           [this](const AnsiString& t) {
               bytes_ = t;
               static_cast<QLineEdit*>(widget_)->setText(Q(t));
           }) {
    static_cast<PathEdit*>(widget_)->edit = this;
}

bool TEdit::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Text") return Assign<std::string>(AsString(v), [&](auto& x) { Text = x; });
    return TWinControl::SetProperty(name, v);
}

// ---- TButton ----
TButton::TButton(TComponent* owner)
    : TWinControl(owner, new QPushButton),
      Caption([this] { return S(static_cast<QPushButton*>(widget_)->text()); },
              [this](const AnsiString& c) { static_cast<QPushButton*>(widget_)->setText(Q(c)); }),
      Default([this] { return static_cast<QPushButton*>(widget_)->isDefault(); },
              [this](const bool& d) { static_cast<QPushButton*>(widget_)->setDefault(d); }) {
    auto* button = static_cast<QPushButton*>(widget_);
    // The form decides what Enter does; Qt's own default-button logic stays out.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, button, [this] { Click(); });
}

void TButton::Click() {
    if (ModalResult != mrNone)
        if (auto* form = dynamic_cast<TForm*>(Owner())) form->ModalResult = ModalResult;
    TControl::Click();
}

bool TButton::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Caption") return Assign<std::string>(AsString(v), [&](auto& x) { Caption = x; });
    if (name == "Default") return Assign<bool>(AsBool(v), [&](auto& x) { Default = x; });
    if (name == "Cancel") return Assign<bool>(AsBool(v), [&](auto& x) { Cancel = x; });
    if (name == "ModalResult") return Assign<int>(AsInt(v), [&](auto& x) { ModalResult = x; });
    return TWinControl::SetProperty(name, v);
}

// ---- TBitBtn ----
TBitBtn::TBitBtn(TComponent* owner) : TButton(owner) {}

bool TBitBtn::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Glyph") {
        return Assign<std::string>(AsString(v), [&](auto& x) { glyph_.LoadFromResourceName(x); });
    }
    if (name == "NumGlyphs") return Assign<int>(AsInt(v), [&](auto& x) { NumGlyphs = std::max(1, x); });
    return TButton::SetProperty(name, v);
}

void TBitBtn::Loaded() {
    TButton::Loaded();
    UpdateGlyph();
}

void TBitBtn::UpdateGlyph() {
    auto* button = static_cast<QPushButton*>(widget_);
    const QPixmap* strip = glyph_.Pixmap();
    if (!strip) { button->setIcon(QIcon()); return; }
    // The bottom-left pixel gives the transparent colour.
    QImage image = strip->toImage();
    QColor key = image.pixelColor(0, image.height() - 1);
    QPixmap all = QPixmap::fromImage(image);
    all.setMask(QBitmap::fromImage(image.createMaskFromColor(key.rgb(), Qt::MaskInColor)));
    int w = all.width() / NumGlyphs;
    QIcon icon;
    icon.addPixmap(all.copy(0, 0, w, all.height()), QIcon::Normal);
    if (NumGlyphs > 1) icon.addPixmap(all.copy(w, 0, w, all.height()), QIcon::Disabled);
    // At 2x, the picture drawn for it (transparent already) rather than the small one
    // doubled.
    if (const QPixmap* big = glyph_.Pixmap2x()) {
        const int w2 = big->width() / NumGlyphs;
        const auto part = [&](int i) {
            QPixmap p = big->copy(i * w2, 0, w2, big->height());
            p.setDevicePixelRatio(2);
            return p;
        };
        icon.addPixmap(part(0), QIcon::Normal);
        if (NumGlyphs > 1) icon.addPixmap(part(1), QIcon::Disabled);
    }
    button->setIcon(icon);
    button->setIconSize(QSize(w, all.height()));
}

// ---- TCheckBox ----
TCheckBox::TCheckBox(TComponent* owner)
    : TWinControl(owner, new QCheckBox),
      Caption([this] { return S(static_cast<QCheckBox*>(widget_)->text()); },
              [this](const AnsiString& c) { static_cast<QCheckBox*>(widget_)->setText(Q(c)); }),
      Checked([this] { return static_cast<QCheckBox*>(widget_)->isChecked(); },
              [this](const bool& c) { static_cast<QCheckBox*>(widget_)->setChecked(c); }),
      Alignment([this] { return widget_->layoutDirection() == Qt::RightToLeft ? taLeftJustify : taRightJustify; },
                [this](const TAlignment& a) {
                    // Caption on the left of the box: lay the check box out right to left.
                    widget_->setLayoutDirection(a == taLeftJustify ? Qt::RightToLeft : Qt::LeftToRight);
                }) {
    QObject::connect(static_cast<QCheckBox*>(widget_), &QCheckBox::clicked, widget_, [this] { Click(); });
}

bool TCheckBox::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Caption") return Assign<std::string>(AsString(v), [&](auto& x) { Caption = x; });
    if (name == "Checked") return Assign<bool>(AsBool(v), [&](auto& x) { Checked = x; });
    if (name == "State" && v.kind == ResValue::Identifier) {
        if (v.text != "cbChecked" && v.text != "cbUnchecked") return false;
        Checked = v.text == "cbChecked";
        return true;
    }
    if (name == "Alignment" && v.kind == ResValue::Identifier) {
        if (v.text != "taLeftJustify" && v.text != "taRightJustify") return false;
        Alignment = v.text == "taLeftJustify" ? taLeftJustify : taRightJustify;
        return true;
    }
    return TWinControl::SetProperty(name, v);
}

// ---- TProgressBar ----
namespace {
QProgressBar* Bar(QWidget* w) { return static_cast<QProgressBar*>(w); }
}

TProgressBar::TProgressBar(TComponent* owner)
    : TWinControl(owner, new QProgressBar),
      Min([this] { return min_; },
          [this](const int& v) {
              if (v > max_) throw Exception("Valeur de propriété hors limites");
              min_ = v;
              position_ = std::max(position_, min_);
              Show();
          }),
      Max([this] { return max_; },
          [this](const int& v) {
              if (v < min_) throw Exception("Valeur de propriété hors limites");
              max_ = v;
              position_ = std::min(position_, max_);
              Show();
          }),
      Position([this] { return position_; },
               [this](const int& v) {
                   position_ = std::clamp(v, min_, max_);
                   Show();
               }) {
    Bar(widget_)->setTextVisible(false);
    Show();
}

void TProgressBar::Show() {
    if (min_ < max_) {
        Bar(widget_)->setRange(min_, max_);
        Bar(widget_)->setValue(position_);
    } else {
        // An empty range shows an empty bar, not Qt's busy animation.
        Bar(widget_)->setRange(0, 1);
        Bar(widget_)->setValue(0);
    }
}

bool TProgressBar::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Min") return Assign<int>(AsInt(v), [&](auto& x) { Min = x; });
    if (name == "Max") return Assign<int>(AsInt(v), [&](auto& x) { Max = x; });
    if (name == "Position") return Assign<int>(AsInt(v), [&](auto& x) { Position = x; });
    return TWinControl::SetProperty(name, v);
}

// ---- TStatusBar ----
namespace {
QStatusBar* StatusOf(QWidget* w) { return static_cast<QStatusBar*>(w); }

// The bar's text stands in a label of its own, where screen readers find it and hear
// it change (the toolkit paints a message that they never see). A text too long for
// the bar ends in "…"; the whole of it is the tooltip and the accessible name.
class StatusLine : public QStatusBar {
public:
    StatusLine() : text_(new QLabel(this)) {
        text_->setObjectName(QStringLiteral("statusText"));
        text_->setTextFormat(Qt::PlainText);
        text_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        text_->setContentsMargins(0, 0, 0, 0);
        connect(this, &QStatusBar::messageChanged, this, [this] { ShowText(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QStyleOption option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, this);
    }
    void resizeEvent(QResizeEvent* e) override {
        QStatusBar::resizeEvent(e);
        ShowText();
    }
    void changeEvent(QEvent* e) override {
        QStatusBar::changeEvent(e);
        if (e->type() == QEvent::FontChange) ShowText();
    }

private:
    void ShowText() {
        // Where the toolkit paints its own message.
        text_->setGeometry(6, 0, std::max(0, width() - 18), height());
        const QString whole = currentMessage();
        const QString shown = text_->fontMetrics().elidedText(whole, Qt::ElideRight, text_->width());
        text_->setToolTip(shown == whole ? QString() : whole);
        // The name first: it tells screen readers of the change, once.
        if (text_->accessibleName() != whole) text_->setAccessibleName(whole);
        if (text_->text() != shown) text_->setText(shown);
    }
    QLabel* text_;
};
}  // namespace

TStatusBar::TStatusBar(TComponent* owner)
    : TWinControl(owner, new StatusLine),
      SimpleText([this] { return S(StatusOf(widget_)->currentMessage()); },
                 [this](const AnsiString& t) {
                     if (t.empty()) StatusOf(widget_)->clearMessage();
                     else StatusOf(widget_)->showMessage(Q(t));
                 }),
      SizeGrip([this] { return StatusOf(widget_)->isSizeGripEnabled(); },
               [this](const bool& g) { StatusOf(widget_)->setSizeGripEnabled(g); }) {
    widget_->setFocusPolicy(Qt::NoFocus);
    // The designed height wins over the style's minimum.
    widget_->setMinimumSize(0, 0);
    if (widget_->layout()) widget_->layout()->setSizeConstraint(QLayout::SetNoConstraint);
}

bool TStatusBar::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "SimplePanel") return Assign<bool>(AsBool(v), [&](auto& x) { SimplePanel = x; });
    if (name == "SimpleText") return Assign<std::string>(AsString(v), [&](auto& x) { SimpleText = x; });
    if (name == "SizeGrip") return Assign<bool>(AsBool(v), [&](auto& x) { SizeGrip = x; });
    return TWinControl::SetProperty(name, v);
}

void TStatusBar::Loaded() {
    TWinControl::Loaded();
    // Aligned to the bottom: the bar spans the parent's width below everything else.
    if (Align == alBottom && parent_) {
        QWidget* p = parent_->Widget();
        SetBounds(0, p->height() - Height, p->width(), Height);
    }
}

// ---- TImage ----
TImage::TImage(TComponent* owner) : TControl(owner, new QLabel) {
    auto* label = static_cast<QLabel*>(widget_);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture_.OnChange = [this] { PictureChanged(); };
}

void TImage::PictureChanged() {
    auto* label = static_cast<QLabel*>(widget_);
    const TGraphic* g = picture_.Graphic();
    label->setAlignment(Center ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignTop));
    label->setScaledContents(Stretch);
    if (g && g->Pixmap()) label->setPixmap(*g->Pixmap());
    else label->clear();
}

bool TImage::SetProperty(const std::string& name, const ResValue& v) {
    if (name == "Stretch") return Assign<bool>(AsBool(v), [&](auto& x) { Stretch = x; });
    if (name == "Center") return Assign<bool>(AsBool(v), [&](auto& x) { Center = x; });
    return TControl::SetProperty(name, v);
}
