// Fonts and pictures.
#pragma once

#include <platform/Types.h>

#include <functional>
#include <memory>
#include <set>

class QPixmap;
class QFont;

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = std::set<TFontStyle>;

using TColor = std::int32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clBlue = 0xFF0000;   // stored as 0x00BBGGRR
constexpr TColor clRed = 0x0000FF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clWindowText = -0x7FFFFFF8;   // system colour: text of windows
constexpr TColor clBtnFace = -0x7FFFFFF1;

class TFont {
public:
    AnsiString Name = "MS Sans Serif";
    int Height = -11;          // negative: pixel height of the characters
    TColor Color = clWindowText;
    TFontStyles Style;
    int Charset = 1;           // DEFAULT_CHARSET
    // Called after a change made through the form resource or Assign.
    std::function<void()> OnChange;
    void Assign(const TFont& other);
    void Changed() { if (OnChange) OnChange(); }
    // Layer use: the toolkit font for these settings.
    QFont ToQFont() const;
};

namespace platform_detail { struct ImageData; }

class TGraphic : public TObject {
public:
    bool Empty() const { return !data_; }
    int Width() const;
    int Height() const;
    // Same image (not a copy): both graphics share one picture.
    bool SharesImageWith(const TGraphic& other) const { return data_ && data_ == other.data_; }
    // Load from an image resource embedded in the program (XPM name without extension);
    // a "<name>@2x.png" beside it, twice the size, is the picture for screens at 2x.
    void LoadFromResourceName(const AnsiString& name);
    // Layer use: the picture, and its drawing for screens at 2x (or null).
    const QPixmap* Pixmap() const;
    const QPixmap* Pixmap2x() const;
    std::shared_ptr<platform_detail::ImageData> data_;
    std::function<void()> OnChange;
};

class TIcon : public TGraphic {
public:
    void Assign(const TGraphic* other);
};

// A bitmap whose bottom-left pixel gives the transparent colour.
class TBitmap : public TGraphic {};

class TPicture : public TObject {
public:
    // Makes the picture hold an icon: another kind, or none, becomes an empty icon.
    TIcon* Icon();
    TGraphic* Graphic() const { return graphic_.get(); }
    std::function<void()> OnChange;

private:
    std::unique_ptr<TGraphic> graphic_;
};
