// Controls: the common base and the standard components.
#pragma once

#include <platform/Classes.h>
#include <platform/Graphics.h>
#include <platform/Property.h>

#include <memory>
#include <string>
#include <vector>

class QWidget;
class TWinControl;
struct ResValue;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

// A visual component with a position in its parent's client area.
class TControl : public TComponent {
public:
    TControl(TComponent* owner, QWidget* widget);
    ~TControl() override;

    Property<int> Left, Top, Width, Height;
    Property<bool> Enabled, Visible;
    Property<TCursor> Cursor;
    Property<AnsiString> Hint;
    TFont* Font() { return &font_; }
    bool ParentFont = true;
    TAlign Align = alNone;
    TNotifyEvent OnClick;

    void SetBounds(int left, int top, int width, int height);
    virtual void SetParent(TWinControl* parent);
    TWinControl* Parent() const { return parent_; }
    // Fires the click: what a mouse click or the keyboard does.
    virtual void Click();
    bool CanFocus() const;
    bool Focused() const;
    void SetFocus();

    bool SetProperty(const std::string& name, const ResValue& value) override;
    void Loaded() override;
    TNotifyEvent* Event(const std::string& name) override;
    // Layer use: the toolkit widget.
    QWidget* Widget() const { return widget_; }

protected:
    virtual void FontChanged();
    QWidget* widget_;
    TWinControl* parent_ = nullptr;
    TFont font_;
    TCursor cursor_ = crDefault;
};

class TWinControl : public TControl {
public:
    using TControl::TControl;
    // Children go while Controls, which they leave, still exists.
    ~TWinControl() override { DestroyComponents(); }
    int TabOrder = -1;
    bool TabStop = true;
    bool SetProperty(const std::string& name, const ResValue& value) override;
    std::vector<TControl*> Controls;
};

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* owner);
    Property<AnsiString> Caption;
    bool AutoSize = true;
    // The control the label describes: it takes the label's caption as its name for
    // screen readers, and its letter.
    TWinControl* FocusControl = nullptr;
    bool SetProperty(const std::string& name, const ResValue& value) override;
    void Loaded() override;

private:
    AnsiString caption_;
    std::string focusControlName_;
};

class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* owner);
    Property<AnsiString> Text;
    bool SetProperty(const std::string& name, const ResValue& value) override;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);
    Property<AnsiString> Caption;
    Property<bool> Default;
    bool Cancel = false;
    TModalResult ModalResult = mrNone;
    void Click() override;
    bool SetProperty(const std::string& name, const ResValue& value) override;
};

// A button with a picture beside its caption. A glyph with NumGlyphs = 2 holds the
// normal and the greyed image side by side.
class TBitBtn : public TButton {
public:
    explicit TBitBtn(TComponent* owner);
    TBitmap* Glyph() { return &glyph_; }
    int NumGlyphs = 1;
    bool SetProperty(const std::string& name, const ResValue& value) override;
    void Loaded() override;
    void UpdateGlyph();

private:
    TBitmap glyph_;
};

class TCheckBox : public TWinControl {
public:
    explicit TCheckBox(TComponent* owner);
    Property<AnsiString> Caption;
    Property<bool> Checked;
    Property<TAlignment> Alignment;
    bool SetProperty(const std::string& name, const ResValue& value) override;
};

// A progress bar with a 32-bit range. A maximum below the minimum is refused.
class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* owner);
    Property<int> Min, Max, Position;
    bool SetProperty(const std::string& name, const ResValue& value) override;

private:
    // Qt shows an empty range as an endless busy animation: the widget gets 0..1 then.
    void Show();
    int min_ = 0, max_ = 100, position_ = 0;
};

// A status bar; with SimplePanel set it shows one text over its whole width.
class TStatusBar : public TWinControl {
public:
    explicit TStatusBar(TComponent* owner);
    Property<AnsiString> SimpleText;
    bool SimplePanel = false;
    Property<bool> SizeGrip;
    bool SetProperty(const std::string& name, const ResValue& value) override;
    void Loaded() override;
};

class TImage : public TControl {
public:
    explicit TImage(TComponent* owner);
    TPicture* Picture() { return &picture_; }
    bool Stretch = false;
    bool Center = false;
    bool SetProperty(const std::string& name, const ResValue& value) override;

private:
    void PictureChanged();
    TPicture picture_;
};
