// The application on the desktop's side: progress on its launcher entry, notifications.
// Both go to the session bus and never wait for an answer; without a bus, nothing.
#include <platform/Forms.h>

#include <runtime/QtText.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QGuiApplication>
#include <QVariantMap>

#include <optional>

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

void SendProgress(double fraction, bool visible) {
    const QString name = QGuiApplication::desktopFileName();
    if (name.isEmpty()) return;
    auto bus = SessionBus();
    if (!bus) return;
    QDBusMessage update = QDBusMessage::createSignal(EntryPath(name), "com.canonical.Unity.LauncherEntry", "Update");
    update << "application://" + name + ".desktop"
           << QVariantMap{{"progress", fraction}, {"progress-visible", visible}};
    bus->send(update);
}

}  // namespace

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
    auto bus = SessionBus();
    if (!bus) return;
    QDBusMessage notify = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "Notify");
    const QString name = QGuiApplication::desktopFileName();
    QVariantMap hints;
    if (!name.isEmpty()) hints["desktop-entry"] = name;
    notify << Q(Title()) << 0u << QString() << Q(text) << QString() << QStringList() << hints << -1;
    // The answer (the notification's number) is of no use: never waited for.
    bus->send(notify);
}
