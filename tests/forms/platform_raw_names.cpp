// File names that are not valid UTF-8 (a Latin-1 byte from an old archive): shown with a
// replacement character, and handed back byte for byte.
#include "TestSupport.h"

#include <platform/Controls.h>
#include <platform/Dialogs.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

const std::string kLatin1Name = "caf\xE9 d\xE9j\xE0.txt";
const QString kShown = QString::fromUtf8("caf\xEF\xBF\xBD d\xEF\xBF\xBDj\xEF\xBF\xBD.txt");

TEST(RawNames, TheEditShowsAReplacementCharacterAndKeepsTheBytesUntilChanged) {
    TEdit edit(nullptr);
    auto* line = static_cast<QLineEdit*>(edit.Widget());
    edit.Text = "/tmp/" + kLatin1Name;
    EXPECT_EQ(line->text(), "/tmp/" + kShown);
    EXPECT_EQ(AnsiString(edit.Text), "/tmp/" + kLatin1Name);
    // Typed by the user: the edit's own text.
    line->setText(QString::fromUtf8("/tmp/été.txt"));
    EXPECT_EQ(AnsiString(edit.Text), "/tmp/été.txt");
}

TEST(RawNames, TheFileDialogGivesBackTheFilesOwnBytes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    const std::string path = base + "/" + kLatin1Name;
    std::ofstream(path) << "x";
    TOpenDialog open(nullptr);
    open.FileName = path;   // the dialog starts on it, selected
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
    guard.start(20000);
    WhenShown([] { return VisibleTopLevel<QFileDialog>(); }, [](QWidget* w) { static_cast<QDialog*>(w)->accept(); });
    ASSERT_TRUE(open.Execute());
    EXPECT_EQ(open.FileName, path);
}

}  // namespace
