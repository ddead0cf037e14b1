#!/bin/sh
# Installs the package that make deb built (building it when there is none) with
# apt-get, checks that its files are where the desktop looks for them and that
# "morcelor --version" answers, then purges it and checks that nothing of it is left.
# As root (CI is); needs no display.
# usage: scripts/test-deb.sh [OUT]   (default build-deb)
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-deb}
started=$(date +%s)

if [ "$(id -u)" -ne 0 ]; then
    echo "make deb-test installs the package: run it as root (or with sudo)." >&2
    exit 1
fi
sh scripts/install-deps.sh --packaging
version=$(dpkg-parsechangelog -S Version)
deb="$out/morcelor_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
[ -f "$deb" ] || sh scripts/build-deb.sh "$out"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

export DEBIAN_FRONTEND=noninteractive
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
installed() {
    dpkg-query -W -f='${Status}' morcelor 2>/dev/null | grep -q "install ok installed"
}

# A package left installed by an earlier run that stopped half-way.
if dpkg-query -W morcelor >/dev/null 2>&1; then
    echo "morcelor is installed already: purging it first."
    apt-get -o DPkg::Lock::Timeout=300 purge -y -q morcelor >/dev/null
fi

echo "Installing $deb..."
apt-get -o DPkg::Lock::Timeout=300 install -y -q "$deb"
installed || fail "dpkg does not list morcelor as installed"
files=$(mktemp)
trap 'rm -f "$files"' EXIT
dpkg -L morcelor >"$files"

# The file, and that the package owns it.
check_file() {
    [ -f "$1" ] || { fail "$1 is missing"; return 0; }
    grep -qx "$1" "$files" || fail "$1 is there but not the package's"
}

# The program, on the PATH that the menu entry's Exec= relies on.
check_file /usr/bin/morcelor
[ "$(command -v morcelor)" = /usr/bin/morcelor ] || fail "morcelor is not found on PATH"
sh tools/check-version.sh /usr/bin/morcelor "$version" || fail "morcelor --version"

# The menu entry, where desktops read them, valid, running the installed program.
desktop=/usr/share/applications/org.example.morcelor.Morcelor.desktop
check_file "$desktop"
if [ -f "$desktop" ]; then
    sh tools/check-silent.sh desktop-file-validate "$desktop" || fail "$desktop does not validate"
    # The entry's own Exec and its actions' (Recoller des morceaux).
    for exec_name in $(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop"); do
        [ "$(command -v "$exec_name")" = /usr/bin/morcelor ] || fail "Exec=$exec_name is not the installed program"
    done
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    # Every size the project draws, in the hicolor theme every icon theme falls back to.
    for size in 16 24 32 48 64 128 256; do
        check_file "/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    done
    check_file "/usr/share/icons/hicolor/scalable/apps/$icon.svg"
fi

# The software-centre entry.
metainfo=/usr/share/metainfo/org.example.morcelor.Morcelor.metainfo.xml
check_file "$metainfo"
if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net "$metainfo" >/dev/null || fail "$metainfo does not validate"
fi

# The man page, found by man; the guide, the copyright and the changelog.
check_file /usr/share/man/man1/morcelor.1.gz
[ "$(man -w morcelor 2>/dev/null)" = /usr/share/man/man1/morcelor.1.gz ] || fail "man does not find morcelor(1)"
doc=/usr/share/doc/morcelor
if [ -f "$doc/guide-utilisateur.md.gz" ]; then check_file "$doc/guide-utilisateur.md.gz"
else check_file "$doc/guide-utilisateur.md"; fi
# The HTML guide that F1 opens, whole (never compressed: browsers open it as it is).
check_file "$doc/guide-utilisateur.html"
grep -q '<html lang="fr">' "$doc/guide-utilisateur.html" || fail "the HTML guide is not a French page"
check_file "$doc/copyright"
check_file "$doc/changelog.gz"

# Whatever else the CMake install rules install (a MIME type...) is in the package too:
# every file of the package build's install manifest (compressed or not) is installed.
manifest=$(ls "$out"/morcelor-"$version"/obj-*/install_manifest.txt 2>/dev/null | head -n 1)
if [ -z "$manifest" ]; then
    fail "no install manifest of the package build in $out"
else
    while IFS= read -r staged; do
        path=${staged#*/debian/morcelor}
        [ -f "$path" ] || [ -f "$path.gz" ] || fail "$path, installed by CMake, is not in the package"
    done <"$manifest"
fi

# MIME types the package declares are known to the shared MIME database.
mime_types=$(grep -h '/usr/share/mime/packages/.*\.xml$' "$files" | xargs -r sed -n 's/.*<mime-type[^>]* type="\([^"]*\)".*/\1/p')
for type in $mime_types; do
    [ -f "/usr/share/mime/$type.xml" ] || fail "the MIME type $type is not in the shared MIME database"
done

echo "Purging morcelor..."
apt-get -o DPkg::Lock::Timeout=300 purge -y -q morcelor
installed && fail "morcelor is still installed"
dpkg -L morcelor >/dev/null 2>&1 && fail "dpkg still lists files of morcelor"
dpkg-query -W morcelor >/dev/null 2>&1 && fail "dpkg still knows morcelor: $(dpkg-query -W -f='${Status}' morcelor)"
# Nothing of what it installed is left: no file, no link, no directory of its own
# (shared directories such as /usr/bin stay, with other packages' files).
while IFS= read -r path; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        case "$path" in
            */morcelor) fail "directory $path is left" ;;
        esac
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "$path is left"
    fi
done <"$files"
ls /var/lib/dpkg/info/morcelor.* >/dev/null 2>&1 && fail "dpkg's records of morcelor are left: $(ls /var/lib/dpkg/info/morcelor.*)"
for type in $mime_types; do
    [ -f "/usr/share/mime/$type.xml" ] && fail "the MIME type $type stays in the shared MIME database"
done

elapsed=$(( $(date +%s) - started ))
if [ "$failures" -ne 0 ]; then
    echo "The package test failed: $failures problem(s) ($elapsed s)." >&2
    exit 1
fi
echo "The package installs, answers and leaves nothing once purged ($elapsed s)."
