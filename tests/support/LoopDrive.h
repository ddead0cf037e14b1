// A drive for the media tests: a loop device of the test's own, whose medium changes.
//
// The device is added for the test at a high number and removed at the end: another
// program asking for "the first free loop device" never lands on it, even while it is
// empty. Its media are image files in a temporary directory; inserting one binds the
// device to it, as a disk put into a floppy drive; ejecting leaves the device empty
// (size 0, as an empty card reader).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LoopDrive {
public:
    LoopDrive();
    // Unmounts whatever is mounted from the device, empties and removes it, and removes
    // every file made.
    ~LoopDrive();
    LoopDrive(const LoopDrive&) = delete;
    LoopDrive& operator=(const LoopDrive&) = delete;

    // Root, loop devices, and mkfs.ext2.
    static bool Available();
    bool Ok() const { return index_ >= 0; }

    const std::string& Device() const { return device_; }   // "/dev/loop123"
    const std::string& Base() const { return base_; }

    // A fresh 1.44 MB ext2 floppy with a label; returns its number.
    int AddExt2(const std::string& label);
    // An image of `bytes` bytes, all zero but for the text `mark` written at its end.
    int AddBlank(std::uint64_t bytes, const std::string& mark = "");
    // A medium that exists already: an image file, or a block device standing between
    // the drive and an image (one that can be made to fail). Not removed at the end.
    int AddMedium(const std::string& path);
    std::string Image(int i) const;

    // Puts medium `i` in the drive (nothing may be in it). Failures fail the test.
    bool Insert(int i);
    // Takes the medium out: whatever is mounted from the device is unmounted first.
    bool Eject();
    int Inserted() const { return inserted_; }

    // Mounts the medium in the drive at <base>/media/<name>, as the desktop does by label;
    // returns the directory, "" on failure.
    std::string MountAt(const std::string& name, const char* type = "ext2");
    // Every mount of the device, in mount order.
    std::vector<std::string> MountPoints() const;
    bool UnmountAll();

    // Names in the root of image `i`, sorted, without "lost+found", through a read-only
    // mount of its own (the medium must be out of the drive). Also a file's bytes.
    std::vector<std::string> FilesOn(int i) const;
    std::string ReadOn(int i, const std::string& name) const;

    // Runs a program (looked up in the sbin and bin directories), its output kept; true on exit 0.
    static bool Run(const std::vector<std::string>& args, std::string* output = nullptr);

private:
    int index_ = -1;
    std::string device_;
    std::string base_;
    std::vector<std::string> images_;
    int inserted_ = -1;
};
