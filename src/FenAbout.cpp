/*
 * Backs a modal dialog whose title, version and icon the main form sets before each ShowModal. Its
 * link labels go through the shell, and its button closes it.
 */
#include "FenAbout.h"

#include <platform/WinApi.h>

// Must point to a live box before the main form's BitBtn2Click, which writes through it.
TFAboutBox* FAboutBox = nullptr;

TFAboutBox::TFAboutBox(TComponent* Owner) : TForm(Owner) { InitFromResource("TFABOUTBOX"); }

void TFAboutBox::DeclareBindings(FormBindings& b) {
    b.field("Image1", Image1);
    b.field("LTitre", LTitre);
    b.field("LVersion", LVersion);
    b.field("LAuteur", LAuteur);
    b.field("LMail", LMail);
    b.field("LWeb", LWeb);
    b.field("BitBtn1", BitBtn1);
    b.handler("LMailClick", this, &TFAboutBox::LMailClick);
    b.handler("LWebClick", this, &TFAboutBox::LWebClick);
    b.handler("BitBtn1Click", this, &TFAboutBox::BitBtn1Click);
}

void TFAboutBox::LMailClick(TObject*) {
    ShellExecuteA(Handle(), "open", "mailto:" MORCELOR_MAIL, "", "", SW_SHOWNORMAL);
}

void TFAboutBox::LWebClick(TObject*) {
    ShellExecuteA(Handle(), "open", MORCELOR_WEB, "", "", SW_SHOWMAXIMIZED);
}

void TFAboutBox::BitBtn1Click(TObject*) { Close(); }
