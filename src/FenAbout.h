// The about box: title, version, icon, the maker's line and links.
#pragma once

#include <platform/Forms.h>

class TFAboutBox : public TForm {
public:
    TImage* Image1 = nullptr;
    TLabel* LTitre = nullptr;
    TLabel* LVersion = nullptr;
    TLabel* LAuteur = nullptr;
    TLabel* LMail = nullptr;
    TLabel* LWeb = nullptr;
    TBitBtn* BitBtn1 = nullptr;

    void LMailClick(TObject* Sender);
    void LWebClick(TObject* Sender);
    void BitBtn1Click(TObject* Sender);

    explicit TFAboutBox(TComponent* Owner);

protected:
    void DeclareBindings(FormBindings& b) override;
};

extern TFAboutBox* FAboutBox;
