// Disks for the split tests: real file systems that take turns in one drive directory,
// as floppies in a drive.
//
// Each disk is mounted once in a store directory of its own, and "inserting" it
// bind-mounts it on the drive directory. So every disk stays readable while it is out of
// the drive, a RAM disk keeps its files between two insertions, and taking a disk out
// still fails (EBUSY) while the program holds a file open on it. Everything is mounted
// in a mount namespace of the test process alone, gone when the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Volumes {
public:
    // Makes <tmp>/morcelor-split-XXXXXX with the drive directory in it.
    Volumes();
    // Takes every disk out and away and removes every file made.
    ~Volumes();
    Volumes(const Volumes&) = delete;
    Volumes& operator=(const Volumes&) = delete;

    // Mounting needs root, a mount namespace of our own and a system that lets us mount.
    static bool CanMount();

    const std::string& Base() const { return base_; }
    std::string DriveDir() const { return base_ + "/drive"; }

    // A fresh 1.44 MB ext2 floppy (1 KiB blocks, nothing reserved). Returns its number.
    int AddFloppy();
    // A fresh RAM disk (tmpfs, `size` as mount takes it: "256k").
    int AddRamDisk(const std::string& size);
    // A floppy whose image lives on a tmpfs of `backingSize`: writes succeed until the
    // image cannot grow, then the data never reaches the disk (write-back fails).
    int AddFailingFloppy(const std::string& backingSize);

    // Puts disk `i` in the drive, taking out the one there. Failures fail the test.
    bool Insert(int i, bool readOnly = false);
    // Leaves the drive empty. A disk that cannot be taken out because the program still
    // holds a file open on it fails the test.
    bool Eject();
    // The disk in the drive, or -1.
    int Inserted() const { return inserted_; }

    // Path of a file of disk `i`, in the drive or not.
    std::string PathOn(int i, const std::string& name) const;
    // Free bytes of disk `i` as the program measures them (f_bavail * f_frsize).
    std::uint64_t FreeBytes(int i) const;
    // The allocation unit of disk `i` (f_frsize).
    std::uint64_t Unit(int i) const;
    // Names of the files in the root of disk `i`, sorted, without "lost+found".
    std::vector<std::string> Files(int i) const;
    // Fills disk `i` to the last byte with a file named `name`.
    bool Fill(int i, const std::string& name);

    // Changes byte `at` of file `name` of floppy `i` on its medium, under the page cache:
    // the file is written back first, then the byte is changed in the disk's image, where
    // only a read that reaches the medium sees it; the file's cached pages keep the old
    // byte. False (and the test fails) when the byte's place on the medium is not found.
    bool ChangeUnderTheCache(int i, const std::string& name, long long at, char byte);

    // Blocks (and lets go) every write to disk `i`.
    bool Freeze(int i);
    bool Thaw(int i);
    // Lets go of every frozen disk.
    void ThawAll();

    // Runs a program (looked up in the sbin and bin directories) and waits; true on exit 0.
    static bool Run(const std::vector<std::string>& args);

private:
    struct Disk {
        std::string store;     // where it is mounted for good
        std::string backing;   // tmpfs under the image, if any
        bool frozen = false;
        std::string image;     // the floppy's image; "" for a RAM disk
    };
    int AddImage(const std::string& image);
    std::string StoreDir(int i) const;

    std::string base_;
    std::vector<Disk> disks_;
    std::vector<std::string> mounts_;   // mounted for good, in mount order
    int inserted_ = -1;
};
