// UDisks2 over the system bus: what the layer asks of it to mount, unmount and format
// removable media without being root.
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the standard system socket; it
// is looked up at each call, so that a bus that comes up later is found. Every call
// blocks the calling thread, never the GUI's event loop when made from another thread.
#pragma once

#include <string>
#include <vector>

namespace storage::udisks {

struct Reply {
    bool ok = false;
    bool unreachable = false;          // no system bus, or no UDisks2 on it
    std::string errorName;             // the D-Bus error ("org.freedesktop.UDisks2.Error.NotAuthorized")
    std::string message;               // its text, for the user
    std::string value;                 // BlockObject: object path; Mount: where it is mounted
    std::vector<std::string> values;   // MountPoints
};

constexpr const char* kAlreadyMounted = "org.freedesktop.UDisks2.Error.AlreadyMounted";
constexpr const char* kNotMounted = "org.freedesktop.UDisks2.Error.NotMounted";
constexpr const char* kCancelled = "org.freedesktop.UDisks2.Error.Cancelled";

// The block object of a device ("/dev/sdb1" -> "/org/freedesktop/UDisks2/block_devices/sdb1"):
// Manager.ResolveDevice, or with an older UDisks2 a match on the blocks' Device and
// PreferredDevice. Not ok when UDisks2 does not know the device.
Reply BlockObject(const std::string& device);
// The mount points of the file system on a block object; not ok when it holds none.
Reply MountPoints(const std::string& object);
Reply Mount(const std::string& object);
Reply Unmount(const std::string& object);

struct FormatOptions {
    std::string label;
    bool erase = false;                 // overwrite with zeros first
    bool takeOwnership = false;         // the caller owns the new file system's root (ext2)
    bool updatePartitionType = false;   // a partition gets the type of its new file system
};
// Block.Format: UDisks2 checks the caller's rights and that nothing uses the device.
Reply Format(const std::string& object, const std::string& type, const FormatOptions& options);

// Mounts the file system on `device` for the user: BlockObject, then Mount. An already
// mounted file system is no error.
Reply MountDevice(const std::string& device);

}  // namespace storage::udisks
