// UDisks2 calls through QtDBus, with plain method calls: no introspection, so that a
// bus without UDisks2 costs one failed call.
#include <storage/UDisks.h>

#include <runtime/QtText.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace storage::udisks {

using platform_detail::Q;
using platform_detail::S;

namespace {

// Asks UDisks2 over the system bus to find, mount, unmount and format volumes, and reports the
// outcome as a Reply. Requests go through Call, which takes the connection from Bus, blocks until
// an answer or the timeout, and marks failures that mean the service could not be reached.
// BlockObject turns a device name into the object path that MountPoints, Mount, Unmount and Format
// expect, so it has to come first; MountDevice does lookup and mount in one go.
const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kManager = QStringLiteral("org.freedesktop.UDisks2.Manager");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Quick calls; a mount may wait for the user to authenticate.
constexpr int kQuick = 25'000;
// In milliseconds, so two minutes; Unmount uses it too, as it may also wait for a password.
constexpr int kMount = 120'000;
// Zeroing a large stick takes long: only the user stops a format.
constexpr int kFormat = INT_MAX;

// A variable that is set but empty counts as not set, so the usual socket is used then as well.
std::string BusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address ? address : "unix:path=/run/dbus/system_bus_socket";
}

// A connection per address, made again after a failure: the bus may come up later.
std::optional<QDBusConnection> Bus() {
    // QtDBus needs the application object. Without one there is no connection, and Call reports
    // the service as unreachable.
    if (!QCoreApplication::instance()) return std::nullopt;
    // Guards connecting and dropping as one step, so that no thread drops a name while another
    // connects under it. The lock ends with this function and is not held during a call, which may
    // last minutes.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const QString address = Q(BusAddress());
    const QString name = QStringLiteral("morcelor-udisks ") + address;
    // QtDBus hands back the existing connection when the name is already in use, so repeated calls
    // share one. As the name contains the address, a changed address gets a connection of its own.
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    if (bus.isConnected()) return bus;
    // Without this QtDBus would keep the failed connection under its name and return it on the
    // next attempt.
    QDBusConnection::disconnectFromBus(name);
    return std::nullopt;
}

// Separates "nobody answers" from a refusal by UDisks2. MediumDirectory stops trying further
// volumes on the former but goes on after the latter. A call that runs into its timeout counts as
// unreachable too, even if the service is there.
bool Unreachable(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NoServer") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

// One method call; `reply` gets its arguments.
Reply Call(const QString& path, const QString& interface, const QString& method, const QVariantList& args,
           int timeout, QList<QVariant>* arguments = nullptr) {
    // `arguments` is filled only on success, so callers that read it test `ok` or for an empty
    // list first.
    Reply r;
    auto bus = Bus();
    if (!bus) {
        r.unreachable = true;
        r.message = "pas de bus système";
        return r;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, method);
    call.setArguments(args);
    // Polkit may ask the user for a password: the call waits for the answer.
    call.setInteractiveAuthorizationAllowed(true);
    // Blocks the calling thread without running its event loop, so a mount that waits for a
    // password holds this thread for up to kMount.
    const QDBusMessage answer = bus->call(call, QDBus::Block, timeout);
    if (answer.type() == QDBusMessage::ReplyMessage) {
        r.ok = true;
        if (arguments) *arguments = answer.arguments();
        return r;
    }
    r.errorName = S(answer.errorName());
    r.message = S(answer.errorMessage());
    r.unreachable = Unreachable(answer.errorName());
    return r;
}

// QtDBus does not unpack an array of object paths by itself; it leaves a QDBusArgument that has to
// be read element by element.
QStringList ObjectPaths(const QVariant& value) {
    QStringList paths;
    const QDBusArgument arg = value.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusObjectPath p;
        arg >> p;
        paths << p.path();
    }
    arg.endArray();
    return paths;
}

// A property's value: Properties.Get answers a variant.
std::optional<QVariant> Property(const QString& path, const QString& interface, const QString& name, Reply& r) {
    // `r` tells how the call went, but an answer without arguments gives no value while `r.ok`
    // stays true. Callers must therefore test the returned value and not `r` alone.
    QList<QVariant> args;
    r = Call(path, kProperties, QStringLiteral("Get"), {interface, name}, kQuick, &args);
    if (!r.ok || args.isEmpty()) return std::nullopt;
    return args.first().value<QDBusVariant>().variant();
}

// "ay" holding a NUL-terminated path.
std::string BytesText(const QVariant& v) {
    QByteArray bytes;
    // The bytes arrive either still wrapped in a QDBusArgument or already as a QByteArray, so both
    // forms are accepted.
    if (v.userType() == qMetaTypeId<QDBusArgument>()) v.value<QDBusArgument>() >> bytes;
    else bytes = v.toByteArray();
    // "/dev/sda1" arrives as ten bytes with its NUL and is cut to nine; a NUL left in the string
    // would make comparisons with ordinary paths fail.
    const int nul = bytes.indexOf('\0');
    return (nul < 0 ? bytes : bytes.left(nul)).toStdString();
}

// The same cut at the NUL as in BytesText, for an array of such byte strings.
std::vector<std::string> BytesList(const QVariant& v) {
    std::vector<std::string> out;
    const QDBusArgument arg = v.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QByteArray bytes;
        arg >> bytes;
        const int nul = bytes.indexOf('\0');
        out.push_back((nul < 0 ? bytes : bytes.left(nul)).toStdString());
    }
    arg.endArray();
    return out;
}

// Falls back to the path as given, so that FindBlockByDevice can still compare names that don't
// resolve.
std::string RealPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Without Manager.ResolveDevice (UDisks2 before 2.7.3): every block, by its device names.
Reply FindBlockByDevice(const std::string& device) {
    QList<QVariant> args;
    Reply r = Call(kManagerPath, kManager, QStringLiteral("GetBlockDevices"), {QVariantMap()}, kQuick, &args);
    if (!r.ok || args.isEmpty()) return r;
    // Links are resolved on both sides, so a name below /dev/disk finds the block that UDisks2
    // lists as "/dev/sdb1".
    const std::string wanted = RealPath(device);
    for (const QString& path : ObjectPaths(args.first())) {
        for (const char* property : {"Device", "PreferredDevice"}) {
            Reply p;
            const auto value = Property(path, kBlock, QString::fromLatin1(property), p);
            // A property that cannot be read is passed over and the search goes on. The test for
            // empty text keeps a block without a device name from matching an empty `device`.
            if (value && !BytesText(*value).empty() && RealPath(BytesText(*value)) == wanted) {
                Reply found;
                found.ok = true;
                found.value = S(path);
                return found;
            }
        }
    }
    Reply none;
    none.message = "UDisks2 ne connaît pas " + device;
    return none;
}

}  // namespace

Reply BlockObject(const std::string& device) {
    QVariantMap wanted;
    wanted.insert(QStringLiteral("path"), Q(device));
    QList<QVariant> args;
    Reply r = Call(kManagerPath, kManager, QStringLiteral("ResolveDevice"), {wanted, QVariantMap()}, kQuick, &args);
    if (!r.ok) {
        // Only this error leads to the slower search, which costs up to two calls per block; other
        // failures, an unreachable service among them, go back to the caller unchanged.
        if (r.errorName == "org.freedesktop.DBus.Error.UnknownMethod") return FindBlockByDevice(device);
        return r;
    }
    const QStringList paths = args.isEmpty() ? QStringList() : ObjectPaths(args.first());
    // An unknown device is no error for ResolveDevice: it answers with an empty list, which is
    // turned into a failure here so that `ok` implies an object path.
    if (paths.isEmpty()) {
        Reply none;
        none.message = "UDisks2 ne connaît pas " + device;
        return none;
    }
    r.value = S(paths.first());
    return r;
}

Reply MountPoints(const std::string& object) {
    Reply r;
    const auto value = Property(Q(object), kFilesystem, QStringLiteral("MountPoints"), r);
    if (!value) {
        // Covers the answer without arguments, where the call itself succeeded; otherwise it would
        // look like a volume that is mounted nowhere.
        r.ok = false;
        return r;
    }
    r.values = BytesList(*value);
    return r;
}

Reply Mount(const std::string& object) {
    QList<QVariant> args;
    Reply r = Call(Q(object), kFilesystem, QStringLiteral("Mount"), {QVariantMap()}, kMount, &args);
    // UDisks2 chooses the mount point and answers with its path.
    if (r.ok && !args.isEmpty()) r.value = S(args.first().toString());
    return r;
}

Reply Unmount(const std::string& object) {
    // No "force" option is passed, so UDisks2 refuses while the volume is busy. ReleaseMedium
    // ignores this reply and looks at the mount table afterwards.
    return Call(Q(object), kFilesystem, QStringLiteral("Unmount"), {QVariantMap()}, kMount);
}

// Options that are not set are left out of the map, which leaves them to the defaults of UDisks2.
// The call is made on the Block interface, since a volume without a file system has no Filesystem
// interface.
Reply Format(const std::string& object, const std::string& type, const FormatOptions& options) {
    QVariantMap map;
    if (!options.label.empty()) map.insert(QStringLiteral("label"), Q(options.label));
    if (options.erase) map.insert(QStringLiteral("erase"), QStringLiteral("zero"));
    if (options.takeOwnership) map.insert(QStringLiteral("take-ownership"), true);
    if (options.updatePartitionType) map.insert(QStringLiteral("update-partition-type"), true);
    return Call(Q(object), kBlock, QStringLiteral("Format"), {Q(type), map}, kFormat);
}

Reply MountDevice(const std::string& device) {
    Reply block = BlockObject(device);
    // Returned as it is, so the caller still sees `unreachable` and can stop asking.
    if (!block.ok) return block;
    Reply r = Mount(block.value);
    // Mounted meanwhile (by the desktop's automounter): as good.
    if (!r.ok && r.errorName == kAlreadyMounted) r.ok = true;
    // After the already-mounted case `ok` is true but `value` holds no mount point;
    // MediumDirectory looks the directory up in the mount table instead.
    return r;
}

}  // namespace storage::udisks
