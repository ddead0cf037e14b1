// What may be formatted, and formatting it through UDisks2 or with mkfs.
#include <storage/FormatMedium.h>

#include <runtime/QtText.h>
#include <storage/BlockDevices.h>
#include <storage/DriveTable.h>
#include <storage/Medium.h>
#include <storage/Paths.h>
#include <storage/SystemPlaces.h>
#include <storage/UDisks.h>

#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace storage {

using platform_detail::Q;
using platform_detail::S;

namespace {

std::string LetterName(UINT drive) {
    return drive < 26 ? std::string(1, static_cast<char>('a' + drive)) + ":" : "n° " + std::to_string(drive);
}

FormatAssessment Refuse(FormatAssessment a, FormatVerdict verdict, std::string reason) {
    a.verdict = verdict;
    a.reasonText = std::move(reason);
    return a;
}

std::uint64_t SizeOf(const std::string& name, const SystemProbe& probe) {
    const std::string text = Trim(probe.readFile ? probe.readFile("/sys/class/block/" + name + "/size").value_or("") : "");
    std::uint64_t sectors = 0;
    std::from_chars(text.data(), text.data() + text.size(), sectors);
    return sectors * 512;   // sysfs counts 512-byte sectors whatever the device's own
}

// Devices of the disk whose name appears in /proc/swaps.
bool SwapOn(const std::vector<std::string>& names, const SystemProbe& probe) {
    const std::string swaps = probe.readFile ? probe.readFile("/proc/swaps").value_or("") : "";
    std::size_t start = 0;
    while (start < swaps.size()) {
        std::size_t end = swaps.find('\n', start);
        if (end == std::string::npos) end = swaps.size();
        const std::string line = swaps.substr(start, end - start);
        start = end + 1;
        const std::string first = line.substr(0, line.find_first_of(" \t"));
        if (!StartsWith(first, "/dev/")) continue;
        const std::string name = BaseName(RealDevice(first, probe));
        if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- what may be formatted

FormatAssessment AssessFormat(UINT drive, const Drive* d) {
    return AssessFormat(drive, d, CurrentMounts(), SystemProbe::Live());
}

FormatAssessment AssessFormat(UINT drive, const Drive* d, const std::vector<MountEntry>& mounts,
                              const SystemProbe& probe) {
    FormatAssessment a;
    a.name = LetterName(drive);
    a.title = "Formater l'unité " + a.name;
    const std::string where = d ? " (" + (d->reader.empty() ? d->directory : d->reader) + ")" : "";
    a.driveText = "Unité : " + a.name + where;
    a.eraseText = "Formater l'unité " + a.name +
                  " effacerait définitivement tous les fichiers du disque qui s'y trouve.";
    const std::string unit = "L'unité " + a.name + where;
    const std::string cannot = " : elle ne peut pas être formatée.";
    if (!d) return Refuse(a, FormatVerdict::NoSuchDrive, "L'unité " + a.name + " n'existe pas.");

    // The device under the drive: its reader, or what is mounted at its directory now.
    std::string device;
    if (!d->reader.empty()) {
        device = RealDevice(d->reader, probe);
    } else {
        if (d->kind == DriveKind::Network) return Refuse(a, FormatVerdict::NotADisk, unit + " est un partage réseau" + cannot);
        if (d->kind == DriveKind::Ram) return Refuse(a, FormatVerdict::NotADisk, unit + " est un disque en mémoire" + cannot);
        if (d->kind == DriveKind::CDRom) return Refuse(a, FormatVerdict::CdRom, unit + " est un lecteur de CD-ROM" + cannot);
        const std::string dir = probe.realPath ? probe.realPath(d->directory) : d->directory;
        const MountEntry* m = TopMountAt(mounts, dir);
        device = m ? DeviceOf(*m, probe) : "";
        // A folder lives on a volume that holds other things too.
        if (device.empty()) return Refuse(a, FormatVerdict::NotADisk, unit + " est un dossier, pas un disque" + cannot);
    }
    const std::string name = BaseName(device);
    if (!StartsWith(device, "/dev/") || DevNumbersOf(name, probe).empty()) {
        if (d->reader.empty()) return Refuse(a, FormatVerdict::NotADisk, unit + " est un dossier, pas un disque" + cannot);
        return Refuse(a, FormatVerdict::NoReader,
                      "Le lecteur de l'unité " + a.name + " (" + d->reader +
                          ") n'est pas un disque branché : rien n'a été formaté.");
    }
    const std::string disk = DiskOf(name, probe);
    if (IsCdRomName(disk)) return Refuse(a, FormatVerdict::CdRom, unit + " est un lecteur de CD-ROM" + cannot);
    const bool removable = IsFloppyDevice("/dev/" + disk) ||
                           (IsLoopName(disk) ? d->namedDevice && !d->reader.empty() : IsRemovableDisk(disk, probe));
    if (!removable) return Refuse(a, FormatVerdict::NotRemovable, unit + " n'est pas un support amovible" + cannot);

    // Everything on the disk: the whole disk, its partitions, what is built upon them.
    std::vector<std::string> names{disk};
    for (const auto& part : PartitionsOf(disk, probe)) names.push_back(part);
    std::vector<std::string> holders;
    for (const auto& n : names)
        for (const auto& h : HoldersOf(n, probe)) holders.push_back(h);
    std::vector<std::string> everything = names;
    everything.insert(everything.end(), holders.begin(), holders.end());
    const std::string diskText = "Le disque de l'unité " + a.name + " (/dev/" + disk + ")";
    for (const auto& m : MountsOf(everything, mounts, probe, false))
        if (HoldsSystemVolume(m.mountPoint))
            return Refuse(a, FormatVerdict::SystemDisk,
                          diskText + " porte des fichiers du système (« " + m.mountPoint +
                              " » y est monté) : il ne peut pas être formaté.");
    if (!holders.empty() || SwapOn(everything, probe))
        return Refuse(a, FormatVerdict::InUse,
                      diskText + " est utilisé par le système (mémoire d'échange, volume chiffré, RAID ou LVM)" +
                          " : il ne peut pas être formaté.");

    // The volume of the medium in the drive.
    std::string target = name;
    if (!d->reader.empty()) {
        const MediumPlace place = FindMedium(d->reader, mounts, probe);
        if (place.state == MediumState::NoReader)
            return Refuse(a, FormatVerdict::NoReader,
                          "Le lecteur de l'unité " + a.name + " (" + d->reader + ") n'est pas un disque branché : rien n'a été formaté.");
        if (place.state == MediumState::NoMedium)
            return Refuse(a, FormatVerdict::NoMedium,
                          "Il n'y a pas de disque dans l'unité " + a.name + ". Insérez un disque, puis réessayez.");
        if (place.state == MediumState::Mounted) target = BaseName(place.volume);
        else if (!place.volumes.empty()) target = BaseName(place.volumes.front());
    }
    a.bytes = SizeOf(target, probe);
    if (a.bytes == 0)
        return Refuse(a, FormatVerdict::NoMedium,
                      "Il n'y a pas de disque dans l'unité " + a.name + ". Insérez un disque, puis réessayez.");
    a.verdict = FormatVerdict::Formattable;
    a.device = "/dev/" + target;
    a.wholeDevice = !probe.readFile || !probe.readFile("/sys/class/block/" + target + "/partition");
    if (probe.labelOf) a.label = probe.labelOf(a.device);
    for (const auto& m : MountsOf({target}, mounts, probe, false)) a.mountPoints.push_back(m.mountPoint);
    return a;
}

// ---------------------------------------------------------------- labels and commands

std::string FatLabel(const std::string& typed) {
    static const QString forbidden = QStringLiteral("\"*+,./:;<=>?[\\]|");
    const QString decomposed = Q(typed).normalized(QString::NormalizationForm_KD);
    std::string label;
    for (const QChar c : decomposed) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E || forbidden.contains(c)) continue;   // accents, symbols
        label += static_cast<char>(std::toupper(static_cast<unsigned char>(c.toLatin1())));
    }
    label = Trim(label);
    if (label.size() > 11) label = Trim(label.substr(0, 11));
    return label;
}

std::string Ext2Label(const std::string& typed) {
    std::string label;
    for (const char c : typed)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) label += c;
    label = Trim(label);
    if (label.size() > 16) {
        std::size_t n = 16;
        while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;   // whole characters
        label = Trim(label.substr(0, n));
    }
    return label;
}

std::string ExfatLabel(const std::string& typed) {
    QString label;
    for (const QChar c : Q(typed))
        if (c.unicode() >= 0x20 && c.unicode() != 0x7F) label += c;
    label = label.trimmed();
    // 15 UTF-16 units, whole characters.
    if (label.size() > 15) label = label.left(label[14].isHighSurrogate() ? 14 : 15).trimmed();
    return S(label);
}

std::string LabelFor(FileSystem fs, const std::string& typed) {
    switch (fs) {
    case FileSystem::Fat: return FatLabel(typed);
    case FileSystem::Ext2: return Ext2Label(typed);
    case FileSystem::Exfat: return ExfatLabel(typed);
    }
    return typed;
}

FileSystem DefaultFileSystem(std::uint64_t bytes, bool exfatAvailable) {
    return exfatAvailable && bytes > 32'000'000'000ull ? FileSystem::Exfat : FileSystem::Fat;
}

std::vector<std::string> MkfsArguments(FileSystem fs, const std::string& device, const std::string& label,
                                       bool wholeDevice, const std::string& owner) {
    std::vector<std::string> args;
    if (fs == FileSystem::Fat) {
        args = {"mkfs.fat"};
        if (wholeDevice) args.push_back("-I");
        if (!label.empty()) args.insert(args.end(), {"-n", label});
    } else if (fs == FileSystem::Exfat) {
        // A whole medium without partition table needs no option.
        args = {"mkfs.exfat"};
        if (!label.empty()) args.insert(args.end(), {"-L", label});
    } else {
        // -F: no question about a whole device or the file system already there.
        args = {"mkfs.ext2", "-q", "-F", "-m", "0", "-E", "root_owner=" + owner};
        if (!label.empty()) args.insert(args.end(), {"-L", label});
    }
    args.push_back(device);
    return args;
}

std::string CapacityText(std::uint64_t bytes) {
    // Groups of three digits with a blank, as French does.
    std::string digits = std::to_string(bytes), grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ' ';
        grouped += digits[i];
    }
    if (bytes < 1024) return grouped + " octets";
    static const char* units[] = {"Ko", "Mo", "Go", "To", "Po"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f" : value < 100 ? "%.1f" : "%.0f", value);
    std::string number = text;
    std::replace(number.begin(), number.end(), '.', ',');
    return number + " " + units[unit] + " (" + grouped + " octets)";
}

// ---------------------------------------------------------------- running programs

namespace {

// The file system's name for the kernel and for UDisks2.
const char* KernelType(FileSystem fs) {
    switch (fs) {
    case FileSystem::Fat: return "vfat";
    case FileSystem::Exfat: return "exfat";
    case FileSystem::Ext2: return "ext2";
    }
    return "vfat";
}

// mkfs lives in the sbin directories, which a user's PATH often lacks.
std::string FindProgram(const std::string& name) {
    QStringList dirs;
    const QByteArray path = qgetenv("PATH");
    for (const auto& d : QString::fromLocal8Bit(path).split(u':', Qt::SkipEmptyParts)) dirs << d;
    dirs << QStringLiteral("/usr/sbin") << QStringLiteral("/sbin") << QStringLiteral("/usr/bin") << QStringLiteral("/bin");
    return S(QStandardPaths::findExecutable(Q(name), dirs));
}

struct RunResult {
    bool started = false;
    int status = -1;        // exit code, -1 when killed
    std::string output;     // stdout and stderr
};

// Runs a program with an argument vector (never a shell), its input empty, and waits.
RunResult Run(const std::vector<std::string>& args) {
    RunResult r;
    const std::string program = FindProgram(args[0]);
    if (program.empty()) return r;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> storage = args;
    storage[0] = program;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return r;
    }
    r.started = true;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n > 0) r.output.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string LastLine(const std::string& text) {
    std::string t = Trim(text);
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

FormatOutcome Outcome(FormatOutcome::Status status, std::string message) {
    FormatOutcome o;
    o.status = status;
    o.message = std::move(message);
    return o;
}

std::string Done(const FormatOutcome& o) {
    if (o.mounted) return "Formatage terminé. Le disque est monté dans " + o.mountPoint + ".";
    return "Formatage terminé.";
}

// Overwrites the whole device with zeros. `fd` is open for writing.
bool WriteZeros(int fd, std::uint64_t size, const std::function<void(int)>& progress, int& err) {
    constexpr std::size_t kChunk = 1 << 20;
    std::unique_ptr<char[]> zeros(new char[kChunk]());
    std::uint64_t done = 0;
    int reported = -1;
    while (done < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
        const ssize_t n = ::pwrite(fd, zeros.get(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::uint64_t>(n);
        const int permille = static_cast<int>(done * 1000 / size);
        if (progress && permille != reported) progress(reported = permille);
    }
    if (::fsync(fd) != 0) {
        err = errno;
        return false;
    }
    return true;
}

FormatOutcome FormatThroughUDisks(const FormatAssessment& a, const std::string& object, const FormatOrder& order,
                                  const std::string& label) {
    const udisks::Reply points = udisks::MountPoints(object);
    if (points.ok && !points.values.empty()) {
        const udisks::Reply off = udisks::Unmount(object);
        if (!off.ok && off.errorName != udisks::kNotMounted)
            return Outcome(FormatOutcome::Failed, "Le disque n'a pas pu être démonté : " + off.message +
                                                      ". Rien n'a été formaté.");
    }
    udisks::FormatOptions options;
    options.label = label;
    options.erase = !order.quick;
    options.takeOwnership = order.fileSystem == FileSystem::Ext2;
    options.updatePartitionType = !a.wholeDevice;
    const udisks::Reply formatted =
        udisks::Format(object, KernelType(order.fileSystem), options);
    if (!formatted.ok) {
        if (formatted.errorName == udisks::kCancelled || formatted.errorName.find("NotAuthorized") != std::string::npos)
            return Outcome(FormatOutcome::Failed, "Le formatage n'a pas été autorisé : le disque n'a pas été effacé.");
        return Outcome(FormatOutcome::Failed, "Le formatage a échoué : " + formatted.message);
    }
    FormatOutcome o = Outcome(FormatOutcome::Formatted, "");
    const udisks::Reply mounted = udisks::Mount(object);
    o.mounted = mounted.ok;
    o.mountPoint = mounted.value;
    o.message = Done(o);
    return o;
}

FormatOutcome FormatDirectly(const FormatAssessment& a, const FormatOrder& order, const std::string& label,
                             const std::function<void(int)>& progress) {
    struct stat st {};
    if (::stat(a.device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return Outcome(FormatOutcome::Refused, a.device + " n'est pas un disque : rien n'a été formaté.");
    if (::access(a.device.c_str(), W_OK) != 0)
        return Outcome(FormatOutcome::Failed, "Vous n'avez pas le droit d'écrire sur " + a.device +
                                                  ", et UDisks2 n'est pas là pour le formater : rien n'a été formaté.");
    // Taken out of every place it is mounted, the last mounted first.
    const std::vector<MountEntry> before = MountsOf({BaseName(a.device)}, CurrentMounts(), SystemProbe::Live(), false);
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (::umount2(it->mountPoint.c_str(), 0) != 0) {
            const int err = errno;
            return Outcome(FormatOutcome::Failed,
                           err == EBUSY ? "Le disque est en cours d'utilisation (" + it->mountPoint +
                                              ") : rien n'a été formaté."
                                        : "Le disque n'a pas pu être démonté (" + it->mountPoint + ", " +
                                              std::strerror(err) + ") : rien n'a été formaté.");
        }
    }
    // An exclusive open fails while anything else holds the device, mounted elsewhere too.
    const int fd = ::open(a.device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0)
        return Outcome(FormatOutcome::Failed, "Le disque est en cours d'utilisation : rien n'a été formaté (" +
                                                  std::string(std::strerror(errno)) + ").");
    int err = 0;
    const bool zeroed = order.quick || WriteZeros(fd, a.bytes, progress, err);
    ::close(fd);
    if (!zeroed) return Outcome(FormatOutcome::Failed, "L'effacement du disque a échoué : " + std::string(std::strerror(err)) + ".");

    const std::string owner = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    const auto args = MkfsArguments(order.fileSystem, a.device, label, a.wholeDevice, owner);
    const RunResult mkfs = Run(args);
    if (!mkfs.started)
        return Outcome(FormatOutcome::Failed, args[0] + " est introuvable (paquet " +
                                                  (order.fileSystem == FileSystem::Fat     ? "dosfstools"
                                                   : order.fileSystem == FileSystem::Exfat ? "exfatprogs"
                                                                                           : "e2fsprogs") +
                                                  ") : rien n'a été formaté.");
    if (mkfs.status != 0) return Outcome(FormatOutcome::Failed, args[0] + " a échoué : " + LastLine(mkfs.output));

    FormatOutcome o = Outcome(FormatOutcome::Formatted, "");
    // Back where the old one was, for the next file written there; a kernel without the
    // file system leaves it unmounted.
    const auto first = std::find_if(before.begin(), before.end(), [](const MountEntry& m) { return m.root == "/"; });
    if (first != before.end() && ::geteuid() == 0) {
        const char* type = KernelType(order.fileSystem);
        if (::mount(a.device.c_str(), first->mountPoint.c_str(), type, MS_NOSUID | MS_NODEV, nullptr) == 0) {
            o.mounted = true;
            o.mountPoint = first->mountPoint;
            NoteOwnMount(first->mountPoint, a.device, type);
        }
    }
    o.message = Done(o);
    if (!o.mounted && first != before.end())
        o.message += " Il n'a pas pu être monté de nouveau dans " + first->mountPoint + ".";
    return o;
}


}  // namespace

// ---------------------------------------------------------------- formatting

FormatOutcome FormatVolume(const FormatOrder& order, const std::function<void(int)>& progress) {
    const Drive* d = order.drive < 26 ? DriveTable::Find(static_cast<char>('a' + order.drive)) : nullptr;
    const FormatAssessment a = AssessFormat(order.drive, d);
    if (a.verdict != FormatVerdict::Formattable) return Outcome(FormatOutcome::Refused, a.reasonText);
    if (a.device != order.device)
        return Outcome(FormatOutcome::Refused, "Le disque de l'unité " + a.name + " a changé : rien n'a été formaté.");
    const std::string label = LabelFor(order.fileSystem, order.label);

    const udisks::Reply block = udisks::BlockObject(a.device);
    if (block.ok) return FormatThroughUDisks(a, block.value, order, label);
    return FormatDirectly(a, order, label, progress);
}

bool ExfatAvailable() { return !FindProgram("mkfs.exfat").empty(); }

std::string DesktopFormatter() {
    return S(QStandardPaths::findExecutable(QStringLiteral("gnome-disks")));
}


std::optional<std::string> Fingerprint(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(64 * 1024, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

}  // namespace storage
