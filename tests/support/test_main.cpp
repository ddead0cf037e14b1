// Start of every test program: no display, Qt's own dialogs, French-neutral locale.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

#include <platform/Forms.h>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QPA_PLATFORMTHEME", "", 1);
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    ::testing::InitGoogleTest(&argc, argv);
    InitPlatform(argc, argv);
    return RUN_ALL_TESTS();
}
