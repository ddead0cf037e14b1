#!/bin/sh
# Builds the Debian package morcelor_<version>_<arch>.deb into OUT (make deb), from a
# copy of the source tree, with dpkg-buildpackage (debhelper's CMake support, no test
# suite), then checks it with lintian: an error or a warning fails.
# usage: scripts/build-deb.sh [OUT]   (default build-deb)
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-deb}
started=$(date +%s)

sh scripts/install-deps.sh --packaging

# The package's version is the program's: the CMake project version, which --version prints.
version=$(dpkg-parsechangelog -S Version)
project=$(sed -n 's/^project(Morcelor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$project" ]; then
    echo "debian/changelog is at version $version, CMakeLists.txt at $project:" >&2
    echo "add a changelog entry for $project (dch -v $project)." >&2
    exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="morcelor_${version}_${arch}.deb"

# dpkg-buildpackage writes beside the tree it builds: build a copy inside OUT, so that
# the package lands there and the working tree gets no build files. The copy holds what
# git tracks or would track (no build directories); without git, all but build*/.
mkdir -p "$out"
out=$(cd "$out" && pwd)
tree="$out/morcelor-$version"
rm -rf "$tree" "$out"/morcelor_* "$out"/morcelor-dbgsym_*
mkdir -p "$tree"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # --ignore-failed-read: a tracked file deleted in the working tree stays deleted.
    git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$tree"
else
    tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi

# ccache, where installed, keeps a second package build short.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
jobs=$(nproc 2>/dev/null || echo 2)
export DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}"

echo "Building $deb in $out..."
log="$out/build.log"
if ! (cd "$tree" && dpkg-buildpackage -b -us -uc) >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "The package build failed (log: $log)." >&2
    exit 1
fi
if [ ! -f "$out/$deb" ]; then
    echo "dpkg-buildpackage made no $deb (log: $log)." >&2
    exit 1
fi
built=$(date +%s)
echo "Built $out/$deb in $((built - started)) s."

# Overrides, each with its reason, are in debian/morcelor.lintian-overrides.
echo "Checking it with lintian..."
lintian --fail-on error,warning "$out/$deb"
echo "lintian: no error, no warning ($(( $(date +%s) - built )) s)."
echo "$out/$deb"
