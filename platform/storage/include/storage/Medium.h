// The medium in a drive with a reader: where it is mounted now, read afresh from the
// mounts and sysfs, and mounting it through UDisks2 when it is in but not mounted.
#pragma once

#include <storage/Drive.h>
#include <storage/MountTable.h>
#include <storage/SystemProbe.h>

#include <optional>
#include <string>
#include <vector>

namespace storage {

enum class MediumState {
    Mounted,      // directory: where it is mounted
    NotMounted,   // a medium is in; volumes: what to mount, in order (none: only the system's)
    NoMedium,     // the drive is empty
    NoReader,     // no such block device (unplugged)
};

struct MediumPlace {
    MediumState state = MediumState::NoReader;
    std::string directory;              // Mounted: mount point of the medium's volume
    std::string volume;                 // Mounted: the device mounted there
    std::vector<std::string> volumes;   // NotMounted: "/dev/sdb1"...
};

// The reader's own volume or one of its partitions, the first mounted in mountinfo order
// (the whole medium rather than a bind mount of a part of it). A volume mounted at a
// place of the system (/, /boot, /usr...) is never the drive's medium.
MediumPlace FindMedium(const std::string& reader, const std::vector<MountEntry>& mounts, const SystemProbe& probe);

// Where the medium in `reader` is mounted now. When `mount` is set, a medium that is in
// but not mounted is mounted through UDisks2 first. nullopt when there is no such
// directory (no medium, nothing mounted, or UDisks2 unreachable).
std::optional<std::string> MediumDirectory(const std::string& reader, bool mount);

enum class MediumRelease {
    Released,       // unmounted: the medium can be pulled out clean
    NotMounted,     // nothing of it was mounted
    Kept,           // still mounted (busy, refused, or nobody to unmount it)
    FlushFailed,    // what was written could not all be flushed to the medium
    Unmanaged,      // flushed, but mounted by hand and no UDisks2 to unmount it
    NotRemovable,   // a directory drive or a fixed volume: never unmounted
};

// Lets the medium of a removable drive with a reader go: its data is flushed and it is
// unmounted, through UDisks2, or directly when the layer mounted it itself. Linux keeps a
// mounted FAT volume marked dirty until it is unmounted.
MediumRelease ReleaseMedium(const Drive& drive);

// Where the layer mounted the medium itself (through UDisks2, or after formatting), it
// is unmounted and mounted again, so that the next reads come from the medium, the file
// system's own structures too; a medium mounted by the desktop or the user, or not
// mounted, is left as it is. False when the medium could not be mounted again.
bool RemountMedium(const Drive& drive);

// A mount the layer made itself without UDisks2 (after formatting): its own to undo.
void NoteOwnMount(const std::string& mountPoint, const std::string& device, const std::string& type);


}  // namespace storage
