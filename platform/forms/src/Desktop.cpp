// The application on the desktop's side: progress on its launcher entry, notifications.
// Both go to the session bus from a thread of their own and never wait for an answer;
// without a bus, nothing.
#include <platform/Forms.h>

#include <runtime/OwnedThreads.h>
#include <runtime/QtText.h>

#include "Desktop.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QImage>
#include <QPixmap>
#include <QStandardPaths>
#include <QVariantMap>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

using platform_detail::Q;

namespace {

// The session bus, or nothing. Looked up at each use: a connection is made once per
// address (tests start buses of their own).
std::optional<QDBusConnection> SessionBus() {
    QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty() || !QFileInfo::exists(QString::fromLocal8Bit(runtime) + "/bus")) return std::nullopt;
        address = "unix:path=" + runtime + "/bus";
    }
    const QString text = QString::fromLocal8Bit(address);
    QDBusConnection bus = QDBusConnection::connectToBus(text, "morcel-session " + text);
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

// Connecting to the bus waits for the bus daemon, and the desktop entry's icon is read
// from the disk: all of it runs on a thread of its own, in the order asked. The thread
// is owned: the program's end tells it to stop (StopBusThread), once the jobs asked
// before are done, and joins it.
struct BusQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool running = false;   // a thread serves the queue
    bool stop = false;
};

BusQueue& Bus() {
    static BusQueue* queue = new BusQueue;
    return *queue;
}

void OnBusThread(std::function<void()> job) {
    BusQueue& q = Bus();
    {
        std::lock_guard lock(q.mutex);
        q.jobs.push_back(std::move(job));
        if (!q.running) {
            q.running = true;
            q.stop = false;
            try {
                platform_detail::StartOwnedThread([&q] {
                    for (;;) {
                        std::function<void()> next;
                        {
                            std::unique_lock lock(q.mutex);
                            q.wake.wait(lock, [&q] { return !q.jobs.empty() || q.stop; });
                            if (q.jobs.empty()) {
                                q.running = false;
                                return;
                            }
                            next = std::move(q.jobs.front());
                            q.jobs.pop_front();
                        }
                        next();
                    }
                });
            } catch (...) {
                // No thread to be had: the desktop is not told this time.
                q.running = false;
                q.jobs.clear();
            }
        }
    }
    q.wake.notify_one();
}

// The launcher entry's object: the desktop name as a path ("/org/example/App").
QString EntryPath(const QString& desktopName) {
    QString path;
    for (const QString& part : desktopName.split('.', Qt::SkipEmptyParts)) {
        QString clean;
        for (QChar c : part) clean += (c.isLetterOrNumber() && c.unicode() < 128) || c == '_' ? c : QChar('_');
        path += '/' + clean;
    }
    return path.isEmpty() ? QStringLiteral("/") : path;
}

double gShown = -1;   // the progress last sent; below 0 when hidden

// A notification's picture as its pixels ("image-data": width, height, row stride, alpha,
// bits per sample, channels, bytes): shown whether or not the program is installed.
struct NotificationImage {
    int width = 0, height = 0, stride = 0;
    bool alpha = true;
    int bitsPerSample = 8, channels = 4;
    QByteArray bytes;
};

QDBusArgument& operator<<(QDBusArgument& a, const NotificationImage& i) {
    a.beginStructure();
    a << i.width << i.height << i.stride << i.alpha << i.bitsPerSample << i.channels << i.bytes;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, NotificationImage& i) {
    a.beginStructure();
    a >> i.width >> i.height >> i.stride >> i.alpha >> i.bitsPerSample >> i.channels >> i.bytes;
    a.endStructure();
    return a;
}

// The icon that the desktop entry names ("Icon=..."), when the entry is installed.
QString EntryIconName(const QString& desktopName) {
    if (desktopName.isEmpty()) return {};
    const QString entry =
        QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktopName + QStringLiteral(".desktop"));
    QFile file(entry);
    if (entry.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) inMainGroup = line == QStringLiteral("[Desktop Entry]");
        else if (inMainGroup && line.startsWith(QStringLiteral("Icon="))) return line.mid(5).trimmed();
    }
    return {};
}

void SendProgress(double fraction, bool visible) {
    const QString name = QGuiApplication::desktopFileName();
    if (name.isEmpty()) return;
    OnBusThread([name, fraction, visible] {
        auto bus = SessionBus();
        if (!bus) return;
        QDBusMessage update =
            QDBusMessage::createSignal(EntryPath(name), "com.canonical.Unity.LauncherEntry", "Update");
        update << "application://" + name + ".desktop"
               << QVariantMap{{"progress", fraction}, {"progress-visible", visible}};
        bus->send(update);
    });
}

// The notification's default action (a click on it) brings the main window back. Its
// number comes with the answer to Notify, which nothing waits for.
class NotificationActions : public QObject {
    Q_OBJECT
public:
    // The one receiver, on the GUI thread.
    static NotificationActions& Get() {
        static NotificationActions* actions = new NotificationActions(qApp);
        return *actions;
    }
    // Listens to the clicks on this bus, once (on the bus thread).
    void Listen(QDBusConnection& bus) {
        static std::set<QString> listened;
        if (!listened.insert(bus.name()).second) return;
        // No service named: naming one would have the bus asked for its owner, and waited for.
        bus.connect(QString(), QStringLiteral("/org/freedesktop/Notifications"),
                    QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"), this,
                    SLOT(Invoked(uint,QString)));
    }
    std::function<void()> raise;   // GUI thread

public slots:
    void Sent(uint id) { id_ = id; }
    void Invoked(uint id, const QString& action) {
        if (id == id_ && action == QLatin1String("default") && raise) raise();
    }

private:
    using QObject::QObject;
    uint id_ = 0;
};

}  // namespace

void platform_detail::StopBusThread() {
    BusQueue& q = Bus();
    {
        std::lock_guard lock(q.mutex);
        q.stop = true;
    }
    q.wake.notify_one();
}

void TApplication::ShowProgress(double fraction) {
    fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    if (fraction == gShown) return;
    gShown = fraction;
    SendProgress(fraction, true);
}

void TApplication::HideProgress() {
    if (gShown < 0) return;
    gShown = -1;
    SendProgress(0, false);
}

void TApplication::Notify(const AnsiString& text) {
    // The user is looking at one of the program's boxes (whether the main window is in
    // front of the user is the caller's to say).
    if (QWidget* active = QApplication::activeWindow();
        active && active->isVisible() && !active->isMinimized() && (!mainForm_ || active != mainForm_->Widget()))
        return;
    const QString name = QGuiApplication::desktopFileName();
    QVariantMap hints;
    if (!name.isEmpty()) hints["desktop-entry"] = name;
    // The program's picture: its main window's icon.
    if (const QPixmap* icon = mainForm_ ? mainForm_->Icon()->Pixmap() : nullptr) {
        static const QMetaType registered = qDBusRegisterMetaType<NotificationImage>();
        (void)registered;
        const QImage image = icon->toImage().convertToFormat(QImage::Format_RGBA8888);
        NotificationImage pixels;
        pixels.width = image.width();
        pixels.height = image.height();
        pixels.stride = static_cast<int>(image.bytesPerLine());
        pixels.bytes = QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
        hints["image-data"] = QVariant::fromValue(pixels);
    }
    NotificationActions& clicked = NotificationActions::Get();
    clicked.raise = [this] {
        if (!mainForm_) return;
        QWidget* window = mainForm_->Widget();
        if (window->isMinimized()) window->showNormal();
        else window->show();
        window->raise();
        window->activateWindow();
    };
    OnBusThread([title = Q(Title()), body = Q(text), name, hints, &clicked] {
        auto bus = SessionBus();
        if (!bus) return;
        clicked.Listen(*bus);
        QDBusMessage notify = QDBusMessage::createMethodCall(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
        // Summary: who speaks; body: what happened.
        const QStringList actions{QStringLiteral("default"), QStringLiteral("Afficher Le Morcelor")};
        notify << title << 0u << EntryIconName(name) << title << body << actions << hints << -1;
        // The answer (the notification's number) reaches the GUI thread later: never waited for.
        bus->callWithCallback(notify, &clicked, SLOT(Sent(uint)));
    });
}

#include "Desktop.moc"
