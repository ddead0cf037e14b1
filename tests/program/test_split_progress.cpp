// How a split shows its progress: the bar during a piece, the launcher entry and the
// notification at the end, the last two on a session bus of the test's own.
#include "FakeUDisks.h"
#include "SplitSupport.h"

#include "MorcelFN.h"

#include <platform/Forms.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QTest>

#include <string>
#include <utility>
#include <vector>

namespace {

// Bytes for one floppy, many times the worker's first chunk.
constexpr std::size_t kSourceSize = 900'000;

TEST_F(SplitOnDisks, TheBarMovesDuringAPiece) {
    disks.AddFloppy();
    OpenWindows();
    const std::string path = MakeSource(RandomBytes(kSourceSize, 7));
    // Each position with the status text shown beside it.
    std::vector<std::pair<int, std::string>> shown;
    auto* bar = static_cast<QProgressBar*>(Form1->ProgressBar1->Widget());
    auto connection = QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
        shown.emplace_back(value, AnsiString(Form1->StatusBar1->SimpleText));
    });
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    QObject::disconnect(connection);
    EXPECT_TRUE(boxes.Done());

    ASSERT_FALSE(shown.empty());
    const auto partWay = std::find_if(shown.begin(), shown.end(), [](const auto& s) {
        return s.first > 0 && s.first < static_cast<int>(kSourceSize);
    });
    ASSERT_NE(partWay, shown.end()) << "the bar only moved at the end of the piece";
    EXPECT_EQ(partWay->second, "Disquette 1 en cours.");
    EXPECT_EQ(shown.back(), std::make_pair(static_cast<int>(kSourceSize), std::string("Disquette 1 terminée.")));
    ExpectIdle();
}

// The desktop's notification service, as far as the program uses it.
class NotificationService : public QDBusVirtualObject {
public:
    std::vector<QVariantList> calls;
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        if (message.interface() != "org.freedesktop.Notifications" || message.member() != "Notify") return false;
        calls.push_back(message.arguments());
        bus.send(message.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
        return true;
    }
};

struct LauncherUpdate {
    std::string path, uri;
    double progress = -1;
    bool visible = false;
};

// What the desktop sees of the program on the session bus.
class DesktopWatch : public QObject {
    Q_OBJECT
public:
    explicit DesktopWatch(const std::string& address)
        : name_("desktop-watch-" + QString::number(++count_)),
          bus_(QDBusConnection::connectToBus(QString::fromStdString(address), name_)) {
        bus_.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", this,
                     SLOT(Updated(QDBusMessage)));
        bus_.registerVirtualObject("/org/freedesktop/Notifications", &notifications);
        bus_.registerService("org.freedesktop.Notifications");
    }
    ~DesktopWatch() override {
        bus_.unregisterObject("/org/freedesktop/Notifications");
        QDBusConnection::disconnectFromBus(name_);
    }
    bool Ok() const { return bus_.isConnected(); }
    // A click on notification `id`, as the notification service reports it.
    void Click(uint id) {
        QDBusMessage clicked = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                          "org.freedesktop.Notifications", "ActionInvoked");
        clicked << id << QString("default");
        bus_.send(clicked);
    }
    std::vector<LauncherUpdate> updates;
    NotificationService notifications;

public slots:
    void Updated(const QDBusMessage& m) {
        LauncherUpdate u;
        u.path = m.path().toStdString();
        const QVariantList args = m.arguments();
        if (args.size() == 2) {
            u.uri = args[0].toString().toStdString();
            const QVariantMap properties = qdbus_cast<QVariantMap>(args[1]);
            u.progress = properties.value("progress", -1.0).toDouble();
            u.visible = properties.value("progress-visible").toBool();
        }
        updates.push_back(u);
    }

private:
    static inline int count_ = 0;
    QString name_;
    QDBusConnection bus_;
};

struct DesktopCase {
    const char* name;
    bool windowActive;
    bool minimised = false;   // active, then minimised: no longer in front of the user
};

class SplitOnTheDesktop : public SplitOnDisks, public ::testing::WithParamInterface<DesktopCase> {};

TEST_P(SplitOnTheDesktop, LauncherFollowsTheSplitAndANotificationTellsTheEndWhenLookingElsewhere) {
    if (!PrivateBus::Available()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus session(PrivateBus::Session);
    ASSERT_TRUE(session.Ok());
    DesktopWatch desktop(session.Address());
    ASSERT_TRUE(desktop.Ok());
    disks.AddFloppy();
    OpenWindows();
    if (GetParam().windowActive) {
        Form1->Show();
        QApplication::setActiveWindow(Form1->Widget());
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form1->Widget()));
    }
    if (GetParam().minimised) Form1->Widget()->showMinimized();
    const std::string path = MakeSource(RandomBytes(kSourceSize, 8));
    BoxScript boxes;
    boxes.Expect(Prompt(1, [this] { disks.Insert(0); }));
    Split(path);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(boxes.Done());
    ASSERT_TRUE(WaitUntil([&] { return !desktop.updates.empty() && !desktop.updates.back().visible; }));
    // One more round after the split: whatever the split sent before has arrived too.
    Application->ShowProgress(0.5);
    Application->HideProgress();
    ASSERT_TRUE(WaitUntil([&] { return desktop.updates.size() >= 2 && desktop.updates.end()[-2].progress == 0.5; }));
    desktop.updates.resize(desktop.updates.size() - 2);

    ASSERT_GE(desktop.updates.size(), 2u);
    double last = 0;
    for (size_t i = 0; i < desktop.updates.size(); ++i) {
        const LauncherUpdate& u = desktop.updates[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(u.path, "/org/example/morcelor/Morcelor");
        EXPECT_EQ(u.uri, "application://org.example.morcelor.Morcelor.desktop");
        if (i + 1 == desktop.updates.size()) {
            EXPECT_FALSE(u.visible);   // cleared at the end
            break;
        }
        EXPECT_TRUE(u.visible);
        EXPECT_GT(u.progress, last);
        EXPECT_LE(u.progress, 1.0);
        last = u.progress;
    }
    EXPECT_EQ(last, 1.0);

    if (GetParam().windowActive && !GetParam().minimised) {
        EXPECT_TRUE(desktop.notifications.calls.empty());
        return;
    }
    ASSERT_EQ(desktop.notifications.calls.size(), 1u);
    const QVariantList& n = desktop.notifications.calls[0];
    ASSERT_EQ(n.size(), 8);
    // Application name, summary (the program) and body (the status).
    EXPECT_EQ(n[0].toString().toStdString(), "Le Morcelor");
    EXPECT_EQ(n[3].toString().toStdString(), "Le Morcelor");
    EXPECT_EQ(n[4].toString().toStdString(), AnsiString(Form1->StatusBar1->SimpleText));
    EXPECT_EQ(n[4].toString().toStdString(), "Découpage terminé. 1 disques utilisés.");
    const QVariantMap hints = qdbus_cast<QVariantMap>(n[6]);
    EXPECT_EQ(hints.value("desktop-entry").toString().toStdString(), "org.example.morcelor.Morcelor");
    // The program's icon, as pixels: 32 x 32, RGBA, the main window's picture.
    ASSERT_TRUE(hints.contains("image-data"));
    const QDBusArgument image = hints.value("image-data").value<QDBusArgument>();
    int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
    bool alpha = false;
    QByteArray bytes;
    image.beginStructure();
    image >> width >> height >> stride >> alpha >> bits >> channels >> bytes;
    image.endStructure();
    EXPECT_EQ(width, Form1->Icon()->Width());
    EXPECT_EQ(height, Form1->Icon()->Height());
    EXPECT_EQ(channels, 4);
    EXPECT_TRUE(alpha);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(bytes.size(), stride * height);
    const QImage sent(reinterpret_cast<const uchar*>(bytes.constData()), width, height, stride, QImage::Format_RGBA8888);
    EXPECT_EQ(sent, Form1->Icon()->Pixmap()->toImage().convertToFormat(QImage::Format_RGBA8888));

    // Its default action, a click on it, brings the window back in front of the user.
    EXPECT_TRUE(n[5].toStringList().contains("default"));
    QWidget* window = Form1->Widget();
    EXPECT_TRUE(WaitUntil([&] {
        desktop.Click(1);
        return window->isVisible() && !window->isMinimized() && window->isActiveWindow();
    })) << "visible " << window->isVisible() << ", minimised " << window->isMinimized();
}

// While one of the program's own boxes is in front of the user (a retry question at the
// end of the split), the end needs no notification.
TEST_F(SplitOnDisks, NoNotificationWhileABoxOfTheProgramIsActive) {
    if (!PrivateBus::Available()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus session(PrivateBus::Session);
    ASSERT_TRUE(session.Ok());
    DesktopWatch desktop(session.Address());
    ASSERT_TRUE(desktop.Ok());
    disks.AddFloppy();
    OpenWindows();
    QMessageBox box(QMessageBox::Warning, "Le Morcelor", "Réessayer ?", QMessageBox::Retry | QMessageBox::Cancel);
    box.show();
    QApplication::setActiveWindow(&box);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
    Application->Notify("Découpage terminé. 1 disques utilisés.");
    box.hide();
    QApplication::setActiveWindow(nullptr);
    // The same once nothing of the program is active: it arrives, and the first did not.
    Application->Notify("Découpage terminé. 2 disques utilisés.");
    ASSERT_TRUE(WaitUntil([&] { return !desktop.notifications.calls.empty(); }));
    ASSERT_EQ(desktop.notifications.calls.size(), 1u);
    EXPECT_EQ(desktop.notifications.calls[0][4].toString().toStdString(), "Découpage terminé. 2 disques utilisés.");
}

INSTANTIATE_TEST_SUITE_P(Split, SplitOnTheDesktop,
                         ::testing::Values(DesktopCase{"WindowActive", true}, DesktopCase{"WindowElsewhere", false},
                                           DesktopCase{"WindowMinimised", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include "test_split_progress.moc"
