// Qt's own windows and menus speak French, whatever the locale (the tests run under C).
#include "TestSupport.h"

#include <platform/Dialogs.h>
#include <platform/Forms.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

// Closes whatever modal window or popup is still up, so that a failed lookup never
// leaves a test waiting.
class Guard {
public:
    // The timer fires only while an event loop runs, which includes the nested loop of a modal
    // dialog. It is a member, so a test that ends sooner destroys it and the closing step never
    // runs.
    Guard() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [] {
            // A popup can be open above a modal dialog, so both are tried, popup first.
            if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
        });
        timer_.start(20000);
    }

private:
    QTimer timer_;
};

TEST(QtTexts, FileDialogIsInFrench) {
    std::map<std::string, std::string> labels;
    std::vector<std::string> buttons;
    std::vector<std::string> types;
    Guard guard;
    // Set up before Execute, which blocks until the dialog closes; the callback reads the texts
    // and then rejects the dialog, so Execute returns false.
    WhenShown([] { return VisibleTopLevel<QFileDialog>(); },
              [&](QWidget* w) {
                  auto* dialog = static_cast<QFileDialog*>(w);
                  // These are the object names inside Qt's own dialog. A child that is not found
                  // adds no entry, so the map comparison below fails instead of a null pointer
                  // being read.
                  for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                      if (auto* l = dialog->findChild<QLabel*>(name)) labels[name] = l->text().toStdString();
                  if (auto* box = dialog->findChild<QDialogButtonBox*>("buttonBox"))
                      for (QAbstractButton* b : box->buttons()) buttons.push_back(b->text().toStdString());
                  if (auto* combo = dialog->findChild<QComboBox*>("fileTypeCombo"))
                      for (int i = 0; i < combo->count(); ++i) types.push_back(combo->itemText(i).toStdString());
                  dialog->reject();
              });
    TOpenDialog open(nullptr);
    EXPECT_FALSE(open.Execute());

    const std::map<std::string, std::string> expectedLabels{
        {"lookInLabel", "Voir dans :"}, {"fileNameLabel", "&Nom de fichier :"}, {"fileTypeLabel", "Fichiers de type :"}};
    EXPECT_EQ(labels, expectedLabels);
    // Button order can vary with the platform's layout. Sorted by byte, '&' (0x26) comes before
    // 'A' (0x41), so "&Ouvrir" is first.
    std::sort(buttons.begin(), buttons.end());
    EXPECT_EQ(buttons, (std::vector<std::string>{"&Ouvrir", "Annuler"}));
    EXPECT_EQ(types, (std::vector<std::string>{"Tous les fichiers (*)"}));
}

TEST(QtTexts, EditContextMenuIsInFrench) {
    TEdit control(nullptr);
    control.Text = "rapport.doc";
    QWidget& edit = *control.Widget();
    edit.show();
    std::vector<std::string> actions;
    Guard guard;
    WhenShown([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
              [&](QWidget* w) {
                  // Disabled entries are collected too; only separators are skipped.
                  for (QAction* a : static_cast<QMenu*>(w)->actions())
                      if (!a->isSeparator()) actions.push_back(a->text().toStdString());
                  w->close();
              });
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), edit.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&edit, &event);
    // Sending the event may return before the callback has seen the menu. One callback run
    // collects every entry, so a non-empty list is a complete one.
    ASSERT_TRUE(WaitUntil([&] { return !actions.empty(); }));

    // The part after the tab is the shortcut, which is compared along with the label.
    const std::vector<std::string> expected{"&Annuler\tCtrl+Z", "&Rétablir\tCtrl+Y", "Co&uper\tCtrl+X",
                                            "Cop&ier\tCtrl+C", "Co&ller\tCtrl+V", "Supprimer",
                                            "Tout sélectionner\tCtrl+A"};
    EXPECT_EQ(actions, expected);
}

}  // namespace
