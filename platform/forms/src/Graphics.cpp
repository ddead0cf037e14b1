/*
 * Turns the program's font and picture objects into Qt ones. Loaded image data sits behind a
 * shared pointer: loading puts a new block there, while assigning an icon shares the other
 * graphic's block. Both then call OnChange, which a picture passes on from the icon it created.
 */
#include <platform/Graphics.h>

#include <runtime/QtText.h>

#include <QFont>
#include <QPixmap>

namespace platform_detail {
struct ImageData {
    QPixmap pixmap;
    QPixmap pixmap2x;   // the same picture drawn for screens at 2x, when there is one
};
}  // namespace platform_detail

using platform_detail::Q;

void TFont::Assign(const TFont& other) {
    Name = other.Name;
    Height = other.Height;
    Color = other.Color;
    Style = other.Style;
    Charset = other.Charset;
    Changed();
}

QFont TFont::ToQFont() const {
    QFont f;
    // Fonts of the same metrics first, so that captions fit the designed sizes.
    f.setFamilies({Q(Name), "Liberation Sans", "Arimo", "Arial", "Helvetica", "DejaVu Sans", "Sans Serif"});
    // A negative height is the pixel size itself, -12 giving 12; a positive one is cut to three
    // quarters, 16 giving 12. Zero keeps Qt's default size.
    if (Height < 0) f.setPixelSize(-Height);
    else if (Height > 0) f.setPixelSize(Height * 3 / 4);
    f.setBold(Style.count(fsBold) != 0);
    f.setItalic(Style.count(fsItalic) != 0);
    f.setUnderline(Style.count(fsUnderline) != 0);
    f.setStrikeOut(Style.count(fsStrikeOut) != 0);
    return f;
}

int TGraphic::Width() const { return data_ ? data_->pixmap.width() : 0; }
int TGraphic::Height() const { return data_ ? data_->pixmap.height() : 0; }
const QPixmap* TGraphic::Pixmap() const { return data_ ? &data_->pixmap : nullptr; }
const QPixmap* TGraphic::Pixmap2x() const { return data_ && !data_->pixmap2x.isNull() ? &data_->pixmap2x : nullptr; }

void TGraphic::LoadFromResourceName(const AnsiString& name) {
    QPixmap pixmap(":/images/" + Q(name) + ".xpm");
    // Thrown before data_ is touched, so a failed load keeps the former picture.
    if (pixmap.isNull()) throw Exception("Image introuvable : " + name);
    // Beside the picture, "<name>@2x.png" may hold its drawing at twice the size.
    QPixmap pixmap2x(":/images/" + Q(name) + "@2x.png");
    // A 32x32 picture accepts only a 64x64 companion; one of another size is dropped.
    if (!pixmap2x.isNull() && pixmap2x.size() != pixmap.size() * 2) pixmap2x = QPixmap();
    if (!pixmap2x.isNull()) pixmap2x.setDevicePixelRatio(2);
    // A fresh block, so icons that share the old one keep their picture.
    data_ = std::make_shared<platform_detail::ImageData>(platform_detail::ImageData{pixmap, pixmap2x});
    if (OnChange) OnChange();
}

void TIcon::Assign(const TGraphic* other) {
    data_ = other ? other->data_ : nullptr;
    if (OnChange) OnChange();
}

TIcon* TPicture::Icon() {
    auto* icon = dynamic_cast<TIcon*>(graphic_.get());
    if (!icon) {
        graphic_ = std::make_unique<TIcon>();
        icon = static_cast<TIcon*>(graphic_.get());
        // OnChange is looked up at each call, so a handler set later is reached too.
        icon->OnChange = [this] { if (OnChange) OnChange(); };
        if (OnChange) OnChange();
    }
    return icon;
}
