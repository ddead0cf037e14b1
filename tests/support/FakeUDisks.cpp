/*
 * Runs a dbus-daemon for a test, points the bus environment variable at it, and answers UDisks2
 * calls there from a thread of its own. A call reaches the virtual object's handler, which logs
 * it, applies a planned failure, then answers from the declared devices and the live mount table,
 * or really mounts, unmounts or formats. The test's thread and the service's thread meet in one
 * shared State, guarded by its mutex. The bus has to be up before the service connects, and has to
 * outlive it.
 */
#include "FakeUDisks.h"

#include "LoopDrive.h"
#include "Processes.h"

#include <storage/DriveDiscovery.h>
#include <storage/DriveMap.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/MountTable.h>

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace storage;

extern char** environ;

namespace {

const char* const kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// Copies the value, because a later setenv may overwrite or free what getenv points at. An unset
// variable stays distinct from an empty one, which the restoring code relies on.
std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// No value means the variable was unset before, so it is removed again rather than set to an empty
// string.
void PutEnv(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// Searches these four directories only, whatever PATH says, and returns an empty string when none
// holds an executable of that name.
std::string Which(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------- the bus

bool PrivateBus::Available() { return !Which("dbus-daemon").empty(); }

// The address is set only once the daemon has printed it, so each early return leaves it empty:
// Ok() is then false and the destructor leaves the environment alone.
PrivateBus::PrivateBus(Kind kind)
    : variable_(kind == Session ? "DBUS_SESSION_BUS_ADDRESS" : kBusVariable) {
    const std::string daemon = Which("dbus-daemon");
    int fds[2];
    // With O_CLOEXEC the daemon does not inherit the pipe's own ends; it gets only the copy made
    // at descriptor 3 below.
    if (daemon.empty() || ::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no dbus-daemon";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);   // its grumbles about limits
    // The session configuration serves even when this stands for the system bus, whose own policy
    // restricts who may own service names. Without forking, pid_ is the daemon itself, so the
    // destructor's signal and wait reach it.
    std::vector<std::string> args = {daemon, "--session", "--nofork", "--nopidfile", "--print-address=3"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, daemon.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed before the read below: while it stayed open, a daemon that
    // died without printing would leave that read waiting forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        // After a failed spawn the pid's value is unspecified, and the destructor must not signal
        // some other process.
        pid_ = -1;
        ADD_FAILURE() << "cannot start dbus-daemon: " << std::strerror(rc);
        return;
    }
    // Blocks until the daemon has printed its address line or closed the pipe. Reading one byte at
    // a time stops exactly at the newline.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) {
        ADD_FAILURE() << "dbus-daemon gave no address";
        return;
    }
    address_ = line;
    oldAddress_ = GetEnv(variable_);
    ::setenv(variable_, address_.c_str(), 1);
}

// A daemon that started but gave no address is still ended here, since the two conditions are
// independent. Waiting for it leaves no zombie behind.
PrivateBus::~PrivateBus() {
    if (!address_.empty()) PutEnv(variable_, oldAddress_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        WaitForExit(pid_);
    }
}

// Sets a socket path that cannot be connected to instead of unsetting the variable: without it,
// D-Bus clients fall back to the machine's default system bus.
NoSystemBus::NoSystemBus() : old_(GetEnv(kBusVariable)) {
    ::setenv(kBusVariable, "unix:path=/nonexistent/morcelor-test/no-bus", 1);
}

NoSystemBus::~NoSystemBus() { PutEnv(kBusVariable, old_); }

// ---------------------------------------------------------------- the service

struct FakeUDisks::State {
    // Taken by the test's thread through FakeUDisks and by the service's thread through Object. It
    // is not recursive, so a function that locks it must not be called with it held.
    std::mutex mutex;
    std::string mountBase;
    // Full paths such as "/dev/loop100".
    std::set<std::string> devices;
    bool resolveDevice = true;
    // Method name to error name and text; an entry is used up by the first call it fails.
    std::map<std::string, std::pair<std::string, std::string>> failures;
    std::vector<Call> calls;
    std::vector<std::string> methods;
};

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/UDisks2");
const QString kBlockPrefix = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");

// All or nothing: a device that cannot be opened or is too short gives an empty string, so callers
// never compare half-read bytes.
std::string ReadBytes(const std::string& device, off_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const ssize_t n = ::pread(fd, bytes.data(), count, offset);
    ::close(fd);
    return n == static_cast<ssize_t>(count) ? bytes : "";
}

// What blkid would say, for the two file systems the tests make.
std::string FsType(const std::string& device) {
    // The ext2 superblock starts at byte 1024 and holds its magic number, 0xEF53 in little-endian
    // order, 56 bytes in: 1024 + 56 = 1080.
    if (ReadBytes(device, 1080, 2) == std::string("\x53\xEF", 2)) return "ext2";
    const std::string boot = ReadBytes(device, 0, 512);
    // A FAT boot sector ends with its signature at byte 510. The type text sits at 0x36 for FAT12
    // and FAT16, and at 0x52 for FAT32. The size check comes first because substr(510) would throw
    // on an empty string.
    if (boot.size() == 512 && boot.substr(510) == std::string("\x55\xAA", 2) &&
        (boot.substr(0x36, 3) == "FAT" || boot.substr(0x52, 3) == "FAT"))
        return "vfat";
    return "";
}

std::string Ext2Label(const std::string& device) {
    // The volume name is a 16-byte field, 120 bytes into the superblock. Shorter names are padded
    // with NULs; a name of the full 16 has none, find then gives npos and the whole field is kept.
    std::string label = ReadBytes(device, 1024 + 120, 16);
    label = label.substr(0, label.find('\0'));
    return label;
}

// Reads the kernel's table afresh on each call, so mounts made outside the service count too. The
// points come in the table's order, which Unmount walks backwards.
std::vector<std::string> MountPointsOf(const std::string& device) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> points;
    for (const auto& m : ParseMountInfo(text))
        if (m.source == device) points.push_back(m.mountPoint);
    return points;
}

// One object answers for the whole tree below kRoot, so that devices can be declared at any time
// without registering a path for each.
class Object : public QDBusVirtualObject {
public:
    explicit Object(std::shared_ptr<FakeUDisks::State> state) : state_(std::move(state)) {}

    QString introspect(const QString&) const override { return {}; }

    // The order matters: the call is logged, a planned failure is applied, the manager is
    // answered, and only then must the path name a declared device. Mount, Unmount and Format are
    // recognised by member name alone, not by interface.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const std::string member = message.member().toStdString();
        const QList<QVariant> args = message.arguments();
        const std::string device = DeviceOf(message.path());
        // Like reply below, returns true to tell QtDBus that the message has been handled, so a
        // branch can send its answer and leave in one statement.
        const auto error = [&](const std::string& name, const std::string& text) {
            connection.send(message.createErrorReply(QString::fromStdString(name), QString::fromStdString(text)));
            return true;
        };
        const auto reply = [&](const QList<QVariant>& values) {
            connection.send(message.createReply(values));
            return true;
        };

        // Recorded before anything is checked, so refused calls show up in the log too. Type and
        // options are filled in for Format only.
        FakeUDisks::Call call{member, message.path().toStdString(), "", {}};
        // Gives entries such as "ResolveDevice /dev/loop100", "Get MountPoints /dev/loop100",
        // "Format ext2 /dev/loop100" or "Mount /dev/loop100".
        std::string logged = member;
        if (member == "ResolveDevice" && !args.isEmpty())
            logged += " " + qdbus_cast<QVariantMap>(args[0]).value("path").toString().toStdString();
        else if (member == "Get" && args.size() == 2)
            logged += " " + args[1].toString().toStdString() + " " + device;
        else if (member == "Format" && args.size() == 2) {
            call.type = args[0].toString().toStdString();
            call.options = qdbus_cast<QVariantMap>(args[1]);
            logged += " " + call.type + " " + device;
        } else if (!device.empty())
            logged += " " + device;
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back(call);
            state_->methods.push_back(logged);
            // Matched by method name whatever the device. Name and text are copied out before the
            // entry is erased, and the next call of the method goes through normally.
            const auto failure = state_->failures.find(member);
            if (failure != state_->failures.end()) {
                const auto [name, text] = failure->second;
                state_->failures.erase(failure);
                return error(name, text);
            }
        }

        // Handled before the check for a device, because the manager's path names none.
        if (message.interface() == QLatin1String("org.freedesktop.UDisks2.Manager")) {
            QList<QDBusObjectPath> paths;
            std::lock_guard lock(state_->mutex);
            if (member == "ResolveDevice") {
                if (!state_->resolveDevice) return error("org.freedesktop.DBus.Error.UnknownMethod", "no ResolveDevice");
                // Links are followed first, so a symlink to a declared device finds it. An
                // undeclared device gives an empty list, not an error.
                const std::string wanted = Real(qdbus_cast<QVariantMap>(args.value(0)).value("path").toString().toStdString());
                if (state_->devices.count(wanted)) paths << QDBusObjectPath(QString::fromStdString(FakeUDisks::ObjectOf(wanted)));
            } else if (member == "GetBlockDevices") {
                for (const auto& d : state_->devices) paths << QDBusObjectPath(QString::fromStdString(FakeUDisks::ObjectOf(d)));
            } else {
                return error("org.freedesktop.DBus.Error.UnknownMethod", member);
            }
            return reply({QVariant::fromValue(paths)});
        }
        if (device.empty()) return error("org.freedesktop.DBus.Error.UnknownObject", message.path().toStdString());

        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == "Get") {
            const QString interface = args.value(0).toString(), property = args.value(1).toString();
            // UDisks2 sends paths as byte arrays with their closing NUL, hence the extra byte:
            // "/dev/loop100" has 12 characters and goes out as 13 bytes.
            if (interface == QLatin1String("org.freedesktop.UDisks2.Block") &&
                (property == QLatin1String("Device") || property == QLatin1String("PreferredDevice")))
                return reply({QVariant::fromValue(QDBusVariant(QByteArray(device.c_str(), static_cast<int>(device.size()) + 1)))});
            if (interface == QLatin1String("org.freedesktop.UDisks2.Filesystem") && property == QLatin1String("MountPoints")) {
                // A device without a recognised file system lacks this interface altogether, which
                // differs from an empty list of mount points. Formatting it makes the property
                // appear, since the type is read on each call.
                if (FsType(device).empty()) return error("org.freedesktop.DBus.Error.InvalidArgs", "No such interface");
                QList<QByteArray> points;
                for (const auto& p : MountPointsOf(device)) points << QByteArray(p.c_str(), static_cast<int>(p.size()) + 1);
                return reply({QVariant::fromValue(QDBusVariant(QVariant::fromValue(points)))});
            }
            return error("org.freedesktop.DBus.Error.InvalidArgs", "No such property");
        }
        if (member == "Mount") {
            const std::string type = FsType(device);
            if (type.empty()) return error("org.freedesktop.DBus.Error.UnknownMethod", "No such interface");
            if (!MountPointsOf(device).empty()) return error("org.freedesktop.UDisks2.Error.AlreadyMounted", "mounted");
            // The directory is named after the ext2 label, or else after the device: an unlabelled
            // "/dev/loop100" goes to "loop100". A vfat volume goes by its device name even when it
            // has a label.
            std::string name = type == "ext2" ? Ext2Label(device) : "";
            if (name.empty()) name = device.substr(device.rfind('/') + 1);
            std::string dir;
            {
                // Held just to copy the base path; mounting runs unlocked, so the test can read
                // the log meanwhile.
                std::lock_guard lock(state_->mutex);
                dir = state_->mountBase + "/" + name;
            }
            std::filesystem::create_directories(dir);
            if (::mount(device.c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0)
                return error("org.freedesktop.UDisks2.Error.Failed", std::string("mount: ") + std::strerror(errno));
            return reply({QString::fromStdString(dir)});
        }
        if (member == "Unmount") {
            const auto points = MountPointsOf(device);
            if (points.empty()) return error("org.freedesktop.UDisks2.Error.NotMounted", "not mounted");
            // Backwards, because a later mount can lie on top of an earlier one or inside it. If
            // one is busy, those already undone stay unmounted.
            for (auto it = points.rbegin(); it != points.rend(); ++it)
                if (::umount2(it->c_str(), 0) != 0)
                    return error("org.freedesktop.UDisks2.Error.DeviceBusy", std::strerror(errno));
            return reply({});
        }
        if (member == "Format") {
            // As UDisks2: nothing in use is formatted.
            if (!MountPointsOf(device).empty()) return error("org.freedesktop.UDisks2.Error.DeviceBusy", "mounted");
            // The erase has to precede mkfs, or it would wipe the new file system.
            if (call.options.value("erase").toString() == QLatin1String("zero") && !Zero(device))
                return error("org.freedesktop.UDisks2.Error.Failed", "erase");
            const std::string label = call.options.value("label").toString().toStdString();
            std::vector<std::string> mkfs;
            // Both -I and -F make the tool accept a whole device that is not a partition; the
            // latter also keeps mkfs.ext2 from asking.
            if (call.type == "vfat") mkfs = {"mkfs.fat", "-I"};
            else if (call.type == "ext2") mkfs = {"mkfs.ext2", "-q", "-F"};
            else return error("org.freedesktop.UDisks2.Error.NotSupported", call.type);
            if (!label.empty()) mkfs.insert(mkfs.end(), {call.type == "vfat" ? "-n" : "-L", label});
            mkfs.push_back(device);
            std::string output;
            // What the tool printed becomes the error's text, so a failing test shows the reason.
            if (!LoopDrive::Run(mkfs, &output)) return error("org.freedesktop.UDisks2.Error.Failed", output);
            return reply({});
        }
        return error("org.freedesktop.DBus.Error.UnknownMethod", member);
    }

private:
    // A path that does not resolve comes back unchanged. The buffer realpath allocates belongs to
    // the caller, hence the copy and the free.
    static std::string Real(const std::string& path) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return path;
        std::string out(real);
        std::free(real);
        return out;
    }

    // The reverse of ObjectOf, for declared devices only: a path ending in "block_devices/loop100"
    // gives "/dev/loop100" once that was added, and "" before. It takes the mutex itself, so it
    // must be called without it.
    std::string DeviceOf(const QString& path) const {
        if (!path.startsWith(kBlockPrefix)) return "";
        const std::string device = "/dev/" + path.mid(kBlockPrefix.size()).toStdString();
        std::lock_guard lock(state_->mutex);
        return state_->devices.count(device) ? device : "";
    }

    static bool Zero(const std::string& device) {
        const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::vector<char> zeros(1 << 16, '\0');
        // Seeking to the end gives a block device's size, which stat would report as 0. At 1440
        // KiB the loop makes 22 writes of 64 KiB and a last one of 32 KiB; a size of 0 counts as
        // failure.
        const off_t size = ::lseek(fd, 0, SEEK_END);
        bool ok = size > 0;
        for (off_t at = 0; ok && at < size; at += static_cast<off_t>(zeros.size()))
            ok = ::pwrite(fd, zeros.data(), std::min<off_t>(static_cast<off_t>(zeros.size()), size - at), at) > 0;
        ok = ok && ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    }

    std::shared_ptr<FakeUDisks::State> state_;
};

}  // namespace

// The service's own thread and connection: the layer's blocking calls never wait on the
// thread that has to answer them.
class FakeUDisks::Service : public QThread {
public:
    Service(std::string address, std::shared_ptr<State> state) : address_(std::move(address)), state_(std::move(state)) {}
    // Set by the service's thread and polled by the FakeUDisks constructor, hence atomic.
    std::atomic<int> ready{0};   // 1 serving, -1 failed

protected:
    void run() override {
        // Qt keeps connections by name for the whole process; the object's address keeps two live
        // services apart.
        const QString name = QStringLiteral("fake-udisks-%1").arg(reinterpret_cast<quintptr>(this));
        {
            // This scope ends before disconnectFromBus, so that no handle keeps the connection
            // open past it. The object is unregistered inside the scope, while it still exists.
            QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), name);
            Object object(state_);
            const bool ok = bus.isConnected() && bus.registerService(QStringLiteral("org.freedesktop.UDisks2")) &&
                            bus.registerVirtualObject(kRoot, &object, QDBusConnection::SubPath);
            ready = ok ? 1 : -1;
            // Calls are answered from this event loop until the destructor's quit(); after a
            // failed start it is not entered.
            if (ok) exec();
            bus.unregisterObject(kRoot, QDBusConnection::UnregisterTree);
            bus.unregisterService(QStringLiteral("org.freedesktop.UDisks2"));
        }
        QDBusConnection::disconnectFromBus(name);
    }

private:
    std::string address_;
    std::shared_ptr<State> state_;
};

FakeUDisks::FakeUDisks(const std::string& busAddress, const std::string& mountBase)
    : state_(std::make_shared<State>()) {
    // Replies carry these two list types, which QtDBus can only marshal once registered, so this
    // comes before the service starts.
    qDBusRegisterMetaType<QList<QByteArray>>();
    qDBusRegisterMetaType<QList<QDBusObjectPath>>();
    state_->mountBase = mountBase;
    service_ = std::make_unique<Service>(busAddress, state_);
    service_->start();
    while (service_->ready == 0) QThread::msleep(1);
    if (service_->ready < 0) ADD_FAILURE() << "the fake UDisks2 could not serve on " << busAddress;
}

// Waiting for the thread ensures that the connection is closed and no handler is still running
// when the members go.
FakeUDisks::~FakeUDisks() {
    service_->quit();
    service_->wait();
}

bool FakeUDisks::Ok() const { return service_->ready > 0; }

// Give the real "/dev/<name>" path: DeviceOf rebuilds exactly that form, and ResolveDevice
// compares with links already followed. Adding a device twice changes nothing.
void FakeUDisks::AddBlock(const std::string& device) {
    std::lock_guard lock(state_->mutex);
    state_->devices.insert(device);
}

std::string FakeUDisks::ObjectOf(const std::string& device) {
    // Nothing is escaped, so the name may hold only what a D-Bus path allows: letters, digits and
    // underscores.
    return kBlockPrefix.toStdString() + device.substr(device.rfind('/') + 1);
}

void FakeUDisks::DropResolveDevice() {
    std::lock_guard lock(state_->mutex);
    state_->resolveDevice = false;
}

void FakeUDisks::Fail(const std::string& method, const std::string& errorName, const std::string& message) {
    std::lock_guard lock(state_->mutex);
    // A second plan for the same method replaces one not yet used; they do not queue.
    state_->failures[method] = {errorName, message};
}

std::vector<FakeUDisks::Call> FakeUDisks::Calls() const {
    // Returns a copy made under the lock, as the service's thread may be appending to the log.
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<std::string> FakeUDisks::Methods() const {
    std::lock_guard lock(state_->mutex);
    return state_->methods;
}

// ---------------------------------------------------------------- both together

bool UDisksOnPrivateBus::Start(const std::string& device, const std::string& base) {
    // When either step fails, what did start stays up until Stop() or the destructor.
    if (!bus_.emplace().Ok()) return false;
    if (!udisks_.emplace(bus_->Address(), base + "/udisks").Ok()) return false;
    udisks_->AddBlock(device);
    return true;
}

void UDisksOnPrivateBus::Stop() {
    // The service gives up its name and objects over its connection, which needs a daemon that
    // still runs.
    udisks_.reset();
    bus_.reset();
}
