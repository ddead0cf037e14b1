#!/bin/sh
# Installs the Debian packages needed to build, run and test the program.
# Does nothing when they are all there already. With --packaging, also the tools that
# build, check and install the Debian package (make deb, make deb-test).
set -eu

packages="cmake make g++ pkg-config qt6-base-dev qt6-translations-l10n libgl-dev libssl-dev googletest libgtest-dev
  fonts-liberation xvfb xauth x11-utils imagemagick xdotool
  e2fsprogs dosfstools exfatprogs mtools util-linux mount dbus-daemon libfuse3-dev fuse3
  python3 python3-markdown binutils-mingw-w64-x86-64 desktop-file-utils appstream man-db groff-base
  at-spi2-core python3-pyatspi orca
  user-mode-linux kmod udisks2 udev systemd dmsetup"
if [ "${1:-}" = "--packaging" ]; then
    packages="$packages debhelper dpkg-dev fakeroot lintian qt6-qpa-plugins xdg-utils"
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Paquets manquants :$missing" >&2
    echo "Run as root (or with sudo) to install them: sudo $0" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
