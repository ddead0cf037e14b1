// The system's own directories, in one list: what is mounted there belongs to the
// system, not to the user, so it is neither offered as a drive nor taken for the medium
// of a drive, and its disk is never formatted.
#pragma once

#include <string>

namespace storage {

// A volume mounted here is the system's: the root and the system's own directories,
// and anything below those that hold only the system's (/boot/efi, /var/lib/docker,
// /run/user...). The user's mounts below /home, /srv, /tmp, /mnt, /media and
// /run/media are not.
bool HoldsSystemVolume(const std::string& mountPoint);

// Whether a drive bound to this directory writes among the system's files: the directory
// is one of the system's (/, /usr, /home...), lies in one, or holds one.
bool HoldsSystemDirectory(const std::string& directory);

// Mounts here are not drives of the drive list: the kernel's and services' places,
// the system's software and data (/usr, /var, /etc, /opt...) and /tmp, with anything
// below them, except the desktop's media below /run/media.
bool HiddenFromDriveList(const std::string& mountPoint);

}  // namespace storage
