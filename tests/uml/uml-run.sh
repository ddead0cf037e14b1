#!/bin/bash
# Runs a command as root inside a user-mode Linux kernel (Debian's user-mode-linux),
# which has the FAT drivers and can run a real udevd, system bus and udisksd.
# The host's root is the kernel's root (hostfs), so paths are the same on both sides.
#
# Exit status: the command's; 77 when the kernel cannot be started here (CTest skip);
# 124 on timeout; 125 when the harness fails after boot; 2 on a usage error.
set -u

usage() {
    cat >&2 <<'EOF'
usage: uml-run.sh [--udisks] [--mem SIZE] [--ubd IMAGE]... [--env NAME=VALUE]...
                  [--tmpfs DIR]... [--timeout SECONDS] [--verbose] [--keep] -- COMMAND [ARGS...]
  --udisks        start udevd, a system dbus-daemon and udisksd before COMMAND
  --mem SIZE      memory of the kernel (default 512M)
  --ubd IMAGE     disk image, seen inside as /dev/ubda, /dev/ubdb, ... in order given
  --env N=V       variable for COMMAND (QT_QPA_PLATFORM=offscreen, QT_QPA_PLATFORMTHEME=
                  and LC_ALL=C.UTF-8 are always set)
  --tmpfs DIR     hide an existing directory behind a private tmpfs inside
  --timeout S     kill everything after S seconds (default 300, or $UML_RUN_TIMEOUT)
  --verbose       print boot times and the kernel's console on stderr
  --keep          keep the private temp dir
Environment: UML_LINUX (kernel binary), UML_RUN_TMPDIR (where the private temp dir
goes; default /var/tmp).
EOF
    exit 2
}

udisks="" mem=512M timeout=${UML_RUN_TIMEOUT:-300} verbose="" keep=""
ubds=() envs=() tmpfss=()
while [ $# -gt 0 ]; do
    case $1 in
    --udisks) udisks=1 ;;
    --mem) [ $# -ge 2 ] || usage; mem=$2; shift ;;
    --ubd) [ $# -ge 2 ] || usage; ubds+=("$2"); shift ;;
    --env) [ $# -ge 2 ] || usage; envs+=("$2"); shift ;;
    --tmpfs) [ $# -ge 2 ] || usage; tmpfss+=("$2"); shift ;;
    --timeout) [ $# -ge 2 ] || usage; timeout=$2; shift ;;
    --verbose) verbose=1 ;;
    --keep) keep=1 ;;
    --) shift; break ;;
    *) usage ;;
    esac
    shift
done
[ $# -ge 1 ] || usage
[[ $timeout =~ ^[0-9]+$ ]] && [ "$timeout" -gt 0 ] || usage
[[ $mem =~ ^[0-9]+[KMG]?$ ]] || usage
[ ${#ubds[@]} -le 16 ] || { echo "uml-run: at most 16 disk images" >&2; exit 2; }

skip() {
    echo "uml-run: SKIP: $*" >&2
    exit 77
}

# The kernel and what it needs from the host.
linux=${UML_LINUX:-}
if [ -z "$linux" ]; then
    for f in /usr/bin/linux.uml /usr/bin/linux; do
        [ -x "$f" ] && linux=$f && break
    done
fi
[ -n "$linux" ] && [ -x "$linux" ] || skip "no user-mode Linux kernel (install the user-mode-linux package)"
[ "$(id -u)" -eq 0 ] || skip "needs root (the command runs as root inside and reads host files as root)"
[ -d "/usr/lib/uml/modules" ] || skip "no /usr/lib/uml/modules (user-mode-linux package incomplete)"
command -v insmod >/dev/null || skip "no insmod (install kmod)"
if [ -n "$udisks" ]; then
    [ -x /usr/libexec/udisks2/udisksd ] || [ -x /usr/lib/udisks2/udisksd ] || skip "no udisksd (install udisks2)"
    [ -x /lib/systemd/systemd-udevd ] || [ -x /usr/lib/systemd/systemd-udevd ] || skip "no systemd-udevd (install udev)"
    command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
    command -v busctl >/dev/null || skip "no busctl (install systemd)"
fi
for img in "${ubds[@]}"; do
    [ -f "$img" ] && [ -r "$img" ] && [ -w "$img" ] || { echo "uml-run: $img: not a writable file" >&2; exit 2; }
    case $img in *,* | *=* | *[[:space:]]*) echo "uml-run: $img: no commas, '=' or spaces in image paths" >&2; exit 2 ;; esac
done
kept=()
for d in "${tmpfss[@]}"; do
    case $d in
    *[[:space:]]* | *\\*) echo "uml-run: --tmpfs $d: no spaces or backslashes" >&2; exit 2 ;;
    /*) [ -d "$d" ] || { echo "uml-run: --tmpfs $d: no such directory" >&2; exit 2; } ;;
    *) echo "uml-run: --tmpfs $d: absolute path needed" >&2; exit 2 ;;
    esac
    # Never hide the working directory or the command (a build tree under /tmp).
    hidden=""
    for p in "$(pwd -P)" "$(readlink -f "$1" 2>/dev/null || echo "$1")" "${UML_RUN_TMPDIR:-}"; do
        case $p in "$d" | "$d"/*) hidden=$p ;; esac
    done
    if [ -n "$hidden" ]; then
        echo "uml-run: --tmpfs $d left out: it would hide $hidden" >&2
    else
        kept+=("$d")
    fi
done
tmpfss=("${kept[@]}")
for e in "${envs[@]}"; do
    [[ $e =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || { echo "uml-run: --env $e: NAME=VALUE expected" >&2; exit 2; }
done

# Private dir for the files both sides see. It goes on the kernel command line, so no
# spaces; and not under /tmp, /run or /dev, which may be hidden inside.
base=${UML_RUN_TMPDIR:-/var/tmp}
case $base in *[[:space:]]* | /tmp | /tmp/* | /run | /run/* | /dev/* ) base=/var/tmp ;; esac
work=$(mktemp -d "$base/uml-run.XXXXXX") || skip "cannot create a temp dir in $base"
# The kernel's memory is a file in TMPDIR, best on tmpfs; the disk will do.
memdir=""
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    memdir=$(mktemp -d /dev/shm/uml-run.XXXXXX 2>/dev/null) || memdir=""
fi
[ -n "$memdir" ] || { mkdir "$work/mem" && memdir=$work/mem; } || skip "no writable directory for the kernel's memory"

kpid=""
cleanup() {
    if [ -n "$kpid" ]; then
        # The kernel runs in a session of its own: kill the whole group.
        kill -KILL -- "-$kpid" 2>/dev/null
        wait "$kpid" 2>/dev/null
    fi
    rm -rf "$memdir"
    if [ -n "$keep" ]; then echo "uml-run: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo "uml-run: interrupted" >&2; exit 130' INT TERM HUP

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Copied so that init= gets a path without spaces.
cp "$here/uml-init.sh" "$work/init" && chmod 755 "$work/init" || skip "cannot write $work"
pwd -P >"$work/cwd"
{
    printf 'export %q\n' QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME= LC_ALL=C.UTF-8 \
        HOME=/root XDG_RUNTIME_DIR=/run/user/0
    for e in "${envs[@]}"; do printf 'export %q\n' "$e"; done
} >"$work/env"
{
    printf 'cmd=('
    printf '%q ' "$@"
    printf ')\n'
} >"$work/cmd"
# Mounted inside before anything else runs: the kernel's own proc and sysfs, and tmpfs
# where udevd, dbus-daemon and udisksd write (/run, /media).
{
    echo "proc /proc proc defaults 0 0"
    echo "sysfs /sys sysfs defaults 0 0"
    echo "tmpfs /run tmpfs mode=0755 0 0"
    echo "tmpfs /dev/shm tmpfs mode=1777,X-mount.mkdir 0 0"
    echo "devpts /dev/pts devpts mode=0620,ptmxmode=0666,X-mount.mkdir 0 0"
    [ -d /media ] && echo "tmpfs /media tmpfs mode=0755 0 0"
    for d in "${tmpfss[@]}"; do echo "tmpfs $d tmpfs mode=1777 0 0"; done
} >"$work/fstab"
{
    for d in /etc /var/lib /var/cache /root; do
        [ -d "$d" ] || continue
        o=/run/uml-overlay/$(echo "${d#/}" | tr / -)
        echo "overlay $d overlay lowerdir=$d,upperdir=$o/up,workdir=$o/work 0 0"
    done
} >"$work/fstab-overlay"
mkdir "$work/proc"
# modprobe -d takes a root holding lib/modules/VERSION.
mkdir -p "$work/lib/modules"
for v in /usr/lib/uml/modules/*/; do
    v=${v%/}
    ln -s "$v" "$work/lib/modules/${v##*/}"
done
if [ -n "$udisks" ]; then echo "${#ubds[@]}" >"$work/udisks"; else : >"$work/udisks"; fi
: >"$work/out"
: >"$work/err"

# shellcheck disable=SC2054  # commas belong to the kernel's options
args=(mem="$mem" root=/dev/root rootfstype=hostfs rootflags=/ rw
    init="$work/init" UML_RUN_DIR="$work"
    umid="uml-run-$$" uml_dir="$work"
    con=null con0=null,fd:1 ssl=null)
for i in "${!ubds[@]}"; do
    args+=("ubd$i=$(realpath "${ubds[$i]}")")
done

date +%s.%N >"$work/t_start"
TMPDIR=$memdir setsid "$linux" "${args[@]}" </dev/null >"$work/console" 2>&1 &
kpid=$!

# Boot must reach our init soon; the whole run must end within the timeout.
boot_limit=60
start=$SECONDS
outcome=""
while kill -0 "$kpid" 2>/dev/null; do
    elapsed=$((SECONDS - start))
    if [ ! -e "$work/t_init" ] && [ "$elapsed" -ge "$boot_limit" ]; then
        outcome=boot-hang
        break
    fi
    if [ "$elapsed" -ge "$timeout" ]; then
        outcome=timeout
        break
    fi
    sleep 0.1
done
if [ -n "$outcome" ]; then
    kill -KILL -- "-$kpid" 2>/dev/null
fi
wait "$kpid" 2>/dev/null
# Helpers left behind by the kernel, if any.
kill -KILL -- "-$kpid" 2>/dev/null
kpid=""

console_tail() { echo "--- kernel console (last lines) ---" >&2; tail -n 25 "$work/console" >&2; }

cat "$work/out"
cat "$work/err" >&2

if [ -n "$verbose" ]; then
    echo "--- kernel console ---" >&2
    cat "$work/console" >&2
    [ -s "$work/init.log" ] && { echo "--- init ---" >&2; cat "$work/init.log" >&2; }
    [ -s "$work/udisksd.log" ] && { echo "--- udisksd ---" >&2; cat "$work/udisksd.log" >&2; }
    if [ -e "$work/t_init" ] && [ -e "$work/t_cmd" ]; then
        awk -v s="$(cat "$work/t_start")" -v i="$(cat "$work/t_init")" -v c="$(cat "$work/t_cmd")" \
            'BEGIN { printf "uml-run: kernel start to init %.2f s, to command %.2f s\n", i - s, c - s }' >&2
    fi
fi

if [ ! -e "$work/t_init" ]; then
    console_tail
    if [ "$outcome" = boot-hang ]; then
        skip "the kernel did not reach init within $boot_limit s"
    fi
    skip "the kernel stopped before running init (see its console above)"
fi
if [ "$outcome" = timeout ]; then
    console_tail
    [ -s "$work/init.log" ] && cat "$work/init.log" >&2
    echo "uml-run: timed out after $timeout s; killed the kernel" >&2
    exit 124
fi
if [ ! -s "$work/status" ]; then
    console_tail
    [ -s "$work/init.log" ] && cat "$work/init.log" >&2
    echo "uml-run: the kernel stopped without the command's exit status" >&2
    exit 125
fi
if [ "$(cat "$work/status")" = 125 ] && [ -s "$work/udisksd.log" ] && [ -z "$verbose" ]; then
    echo "--- udisksd ---" >&2
    tail -n 25 "$work/udisksd.log" >&2
fi
exit "$(cat "$work/status")"
