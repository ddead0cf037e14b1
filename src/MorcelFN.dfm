object Form1: TForm1
  Left = 192
  Top = 107
  BorderIcons = [biSystemMenu, biMinimize]
  BorderStyle = bsSingle
  Caption = 'Le Morcelor'
  ClientHeight = 170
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
    Left = 112
    Top = 8
    Width = 79
    Height = 13
    Caption = 'Fichier d''origine :'
    FocusControl = Edit1
  end
  object Label2: TLabel
    Left = 104
    Top = 80
    Width = 80
    Height = 13
    Caption = 'Unité de disque :'
    FocusControl = DriveComboBox1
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
    Top = 24
    Width = 75
    Height = 25
    Caption = '&Parcourir'
    TabOrder = 1
    OnClick = Button1Click
  end
  object BitBtn1: TBitBtn
    Left = 16
    Top = 120
    Width = 75
    Height = 25
    Caption = '&Découpe'
    TabOrder = 2
    OnClick = BitBtn1Click
    Glyph = 'decoupe'
  end
  object BitBtn3: TBitBtn
    Left = 208
    Top = 120
    Width = 75
    Height = 25
    Caption = '&Fermer'
    Default = True
    TabOrder = 3
    OnClick = BitBtn3Click
    Glyph = 'fermer'
    NumGlyphs = 2
  end
  object ProgressBar1: TProgressBar
    Left = 8
    Top = 56
    Width = 289
    Height = 17
    Min = 0
    Max = 100
    AccessibleName = 'Progression du découpage'
    TabOrder = 4
    TabStop = False
  end
  object StatusBar1: TStatusBar
    Left = 0
    Top = 151
    Width = 306
    Height = 19
    Align = alBottom
    SimplePanel = True
    SizeGrip = False
    TabOrder = 5
    TabStop = False
  end
  object BitBtn2: TBitBtn
    Left = 112
    Top = 120
    Width = 75
    Height = 25
    Caption = 'A &Propos...'
    TabOrder = 6
    OnClick = BitBtn2Click
    Glyph = 'apropos'
  end
  object CheckBox1: TCheckBox
    Left = 200
    Top = 80
    Width = 97
    Height = 17
    Alignment = taLeftJustify
    Caption = 'Effacer support'
    TabOrder = 7
  end
  object DriveComboBox1: TDriveComboBox
    Left = 112
    Top = 96
    Width = 145
    Height = 19
    TabOrder = 8
  end
  object BitBtn4: TBitBtn
    Left = 16
    Top = 88
    Width = 75
    Height = 25
    Caption = '&Stoppe'
    Enabled = False
    TabOrder = 9
    OnClick = BitBtn4Click
    Glyph = 'stoppe'
  end
  object OpenDialog1: TOpenDialog
    Options = [ofHideReadOnly]
    Title = 'Choisir le fichier à découper'
  end
end
