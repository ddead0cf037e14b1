object FenRecoller: TFenRecoller
  Left = 192
  Top = 107
  BorderIcons = [biSystemMenu, biMinimize]
  BorderStyle = bsSingle
  Caption = 'Le Morcelor — Recoller'
  ClientHeight = 186
  ClientWidth = 306
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  Icon = 'mainicon'
  OldCreateOrder = False
  Position = poScreenCenter
  OnCreate = FormCreate
  PixelsPerInch = 96
  TextHeight = 13
  object Label1: TLabel
    Left = 104
    Top = 8
    Width = 193
    Height = 13
    Caption = 'Morceau, compte ou liste :'
    FocusControl = Edit1
  end
  object Edit1: TEdit
    Left = 104
    Top = 24
    Width = 193
    Height = 21
    TabOrder = 0
  end
  object Button1: TButton
    Left = 16
    Top = 22
    Width = 75
    Height = 25
    Caption = '&Parcourir'
    AccessibleName = 'Parcourir les morceaux'
    TabOrder = 1
    OnClick = Button1Click
  end
  object Label2: TLabel
    Left = 104
    Top = 52
    Width = 193
    Height = 13
    Caption = 'Dossier de destination :'
    FocusControl = Edit2
  end
  object Edit2: TEdit
    Left = 104
    Top = 68
    Width = 193
    Height = 21
    TabOrder = 2
  end
  object Button2: TButton
    Left = 16
    Top = 66
    Width = 75
    Height = 25
    Caption = 'Parc&ourir'
    AccessibleName = 'Parcourir la destination'
    TabOrder = 3
    OnClick = Button2Click
  end
  object ProgressBar1: TProgressBar
    Left = 8
    Top = 100
    Width = 289
    Height = 17
    Min = 0
    Max = 1000
    AccessibleName = 'Progression du recollage'
    TabOrder = 4
    TabStop = False
  end
  object BitBtn1: TBitBtn
    Left = 16
    Top = 132
    Width = 75
    Height = 25
    Caption = '&Recoller'
    Default = True
    TabOrder = 5
    OnClick = BitBtn1Click
    Glyph = 'recolle'
  end
  object BitBtn4: TBitBtn
    Left = 112
    Top = 132
    Width = 75
    Height = 25
    Caption = '&Stoppe'
    Cancel = True
    Enabled = False
    TabOrder = 6
    OnClick = BitBtn4Click
    Glyph = 'stoppe'
  end
  object BitBtn3: TBitBtn
    Left = 208
    Top = 132
    Width = 75
    Height = 25
    Caption = '&Fermer'
    Cancel = True
    TabOrder = 7
    OnClick = BitBtn3Click
    Glyph = 'fermer'
    NumGlyphs = 2
  end
  object StatusBar1: TStatusBar
    Left = 0
    Top = 167
    Width = 306
    Height = 19
    Align = alBottom
    SimplePanel = True
    SizeGrip = False
    TabOrder = 8
    TabStop = False
  end
  object OpenDialog1: TOpenDialog
    Filter = 'Morceaux, comptes et listes (*.mcl *.sha256 *.[0-9][0-9][0-9]*);;Tous les fichiers (*)'
    Options = [ofHideReadOnly, ofFileMustExist]
    Title = 'Choisir un morceau, le fichier de compte ou la liste'
  end
end
