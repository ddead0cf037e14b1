// UDisks2 for the tests: a D-Bus daemon of the test's own stands for the system bus
// (DBUS_SYSTEM_BUS_ADDRESS points at it), and a service on it answers as UDisks2 does
// for the block devices a test declares. Mount, Unmount and Format really mount, unmount
// and format: only ever a test's own loop devices.
#pragma once

#include <QVariantMap>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A dbus-daemon started for the test; DBUS_SYSTEM_BUS_ADDRESS (or, for a session bus,
// DBUS_SESSION_BUS_ADDRESS) names it while it lives.
class PrivateBus {
public:
    enum Kind { System, Session };
    explicit PrivateBus(Kind kind = System);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    static bool Available();   // dbus-daemon is installed
    bool Ok() const { return !address_.empty(); }
    const std::string& Address() const { return address_; }

private:
    const char* variable_;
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

// A private bus with a FakeUDisks on it that knows the loop device `device` and mounts
// below <base>/udisks: the UDisks2 of the tests that mount or format through it.
class UDisksOnPrivateBus {
public:
    UDisksOnPrivateBus() = default;
    ~UDisksOnPrivateBus() { Stop(); }
    UDisksOnPrivateBus(const UDisksOnPrivateBus&) = delete;
    UDisksOnPrivateBus& operator=(const UDisksOnPrivateBus&) = delete;

    // Starts the bus, then the service; false when either does not come up.
    bool Start(const std::string& device, const std::string& base);
    // The service goes first, then the bus.
    void Stop();
    FakeUDisks& UDisks() { return *udisks_; }

private:
    std::optional<PrivateBus> bus_;
    std::optional<FakeUDisks> udisks_;
};

// A fixture whose Loop() is the test's LoopDrive, with a UDisks2 on a private bus that
// knows its device.
template <class Base>
class WithFakeUDisks : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (::testing::Test::IsSkipped()) return;
        if (!PrivateBus::Available()) GTEST_SKIP() << "no dbus-daemon";
        ASSERT_TRUE(udisks_.Start(this->Loop().Device(), this->Loop().Base()));
    }
    void TearDown() override {
        udisks_.Stop();
        Base::TearDown();
    }
    FakeUDisks& UDisks() { return udisks_.UDisks(); }

private:
    UDisksOnPrivateBus udisks_;
};
