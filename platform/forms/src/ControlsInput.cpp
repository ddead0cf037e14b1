// The controls the user acts on: the edit (a file dropped on it included), the buttons
// and the check box.
#include <platform/Controls.h>
#include <platform/Forms.h>

#include <runtime/QtText.h>

#include "ControlProperties.h"
#include "FileDrop.h"

#include <QBitmap>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

using platform_detail::AsBool;
using platform_detail::AsInt;
using platform_detail::AsString;
using platform_detail::Assign;
using platform_detail::Q;
using platform_detail::S;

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
