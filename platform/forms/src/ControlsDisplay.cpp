// The controls that show: the progress bar, the status bar and the image.
#include <platform/Controls.h>

#include <runtime/QtText.h>

#include "ControlProperties.h"
#include "StatusAnnouncer.h"

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QProgressBar>
#include <QStatusBar>
#include <QStyleOption>

#include <algorithm>

using platform_detail::AsBool;
using platform_detail::AsInt;
using platform_detail::AsString;
using platform_detail::Assign;
using platform_detail::Q;
using platform_detail::S;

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
// The bar's text stands in a label of its own, where screen readers find it and hear
// it change (the toolkit paints a message that they never see). A text too long for
// the bar ends in "…"; the whole of it is the tooltip and the accessible name. The
// toolkit's own message stays empty: each of its changes would also be announced as a
// change of the bar's name, which is « État » still. Screen readers that speak only
// what is announced hear each text from the announcer.
class StatusLine : public QStatusBar {
public:
    StatusLine() : text_(new QLabel(this)), announcer_(new platform_detail::StatusAnnouncer(this)) {
        text_->setObjectName(QStringLiteral("statusText"));
        text_->setTextFormat(Qt::PlainText);
        text_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        text_->setContentsMargins(0, 0, 0, 0);
    }

    QString Text() const { return whole_; }
    void SetText(const QString& text) {
        if (text == whole_) return;
        whole_ = text;
        ShowText();
        // The text set before the window shows is read with the window.
        if (isVisible()) announcer_->Announce(whole_);
        emit messageChanged(whole_);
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
        const QString shown = text_->fontMetrics().elidedText(whole_, Qt::ElideRight, text_->width());
        text_->setToolTip(shown == whole_ ? QString() : whole_);
        // The name first: it tells screen readers of the change, once (a label with a
        // name of its own announces no change of its text).
        if (text_->accessibleName() != whole_) text_->setAccessibleName(whole_);
        if (text_->text() != shown) text_->setText(shown);
    }
    QLabel* text_;
    platform_detail::StatusAnnouncer* announcer_;
    QString whole_;
};
StatusLine* StatusOf(QWidget* w) { return static_cast<StatusLine*>(w); }
}  // namespace

TStatusBar::TStatusBar(TComponent* owner)
    : TWinControl(owner, new StatusLine),
      SimpleText([this] { return S(StatusOf(widget_)->Text()); },
                 [this](const AnsiString& t) { StatusOf(widget_)->SetText(Q(t)); }),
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
