// UDisks2 for the tests: a D-Bus daemon of the test's own stands for the system bus
// (DBUS_SYSTEM_BUS_ADDRESS points at it), and a service on it answers as UDisks2 does
// for the block devices a test declares. Mount, Unmount and Format really mount, unmount
// and format: only ever a test's own loop devices.
#pragma once

#include <QVariantMap>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A dbus-daemon started for the test; DBUS_SYSTEM_BUS_ADDRESS names it while it lives.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    static bool Available();   // dbus-daemon is installed
    bool Ok() const { return !address_.empty(); }
    const std::string& Address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::optional<std::string> oldAddress_;
};

// Points DBUS_SYSTEM_BUS_ADDRESS at nothing while it lives: a system without a bus,
// whatever the machine running the tests has.
class NoSystemBus {
public:
    NoSystemBus();
    ~NoSystemBus();

private:
    std::optional<std::string> old_;
};

class FakeUDisks {
public:
    struct Call {
        std::string method;    // "Mount", "Format"...
        std::string object;    // object path
        std::string type;      // Format's file system type
        QVariantMap options;
    };

    // Serves on `bus`; mounts go below `mountBase`.
    FakeUDisks(const std::string& busAddress, const std::string& mountBase);
    ~FakeUDisks();
    FakeUDisks(const FakeUDisks&) = delete;
    FakeUDisks& operator=(const FakeUDisks&) = delete;
    bool Ok() const;

    // A block device UDisks2 knows, at /org/freedesktop/UDisks2/block_devices/<name>.
    void AddBlock(const std::string& device);
    static std::string ObjectOf(const std::string& device);
    // Without Manager.ResolveDevice, as UDisks2 before 2.7.3.
    void DropResolveDevice();
    // The next call of `method` fails with `errorName`.
    void Fail(const std::string& method, const std::string& errorName, const std::string& message);

    std::vector<Call> Calls() const;
    std::vector<std::string> Methods() const;   // "Mount /dev/loop123"...

    struct State;

private:
    std::shared_ptr<State> state_;
    class Service;
    std::unique_ptr<Service> service_;
};
