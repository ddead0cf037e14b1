// Start of every test program: no display, Qt's own dialogs, French-neutral locale.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <platform/Forms.h>
#include <runtime/GuiThread.h>
#include <runtime/OwnedThreads.h>

int main(int argc, char** argv) {
    // Settings of the test's own, empty at the start: never the user's. A death test's
    // child, started again from here, keeps its parent's.
    const char* inherited = std::getenv("XDG_CONFIG_HOME");
    char config[] = "/tmp/morcel-config-XXXXXX";
    if (!(inherited && std::string(inherited).rfind("/tmp/morcel-config-", 0) == 0) && mkdtemp(config)) {
        setenv("XDG_CONFIG_HOME", config, 1);
        static const std::string dir = config;
        std::atexit([] { QDir(QString::fromStdString(dir)).removeRecursively(); });
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QPA_PLATFORMTHEME", "", 1);
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    ::testing::InitGoogleTest(&argc, argv);
    InitPlatform(argc, argv);
    const int result = RUN_ALL_TESTS();
    // Workers the layer started (a folder read, a label read, a split's end) finish
    // before the process does: exit's clean-up under a running worker crashes it. Those
    // waiting for the GUI thread need its events.
    QElapsedTimer waited;
    waited.start();
    while (platform_detail::AnyThreadRunning() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Every thread that has ended is joined, as the program's own end does.
    platform_detail::JoinOwnedThreads();
    return result;
}
