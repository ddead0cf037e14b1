#!/usr/bin/env python3
"""Installs the "data" component of a build into a scratch prefix and checks that the
pieces fit together as a desktop and a software centre read them:
 - appstreamcli validate-tree: the metainfo is valid and its launchable names an
   installed, valid desktop file;
 - the desktop file's icon exists in hicolor at every size the project ships, each PNG
   really of its directory's size and with transparency, plus a square scalable SVG;
 - the metainfo's binary is the one the desktop file runs, and has its manual page;
 - every type the desktop file opens is defined by an installed shared-mime-info
   package that update-mime-database takes; the count file has its glob, the list
   none (it must not take every *.sha256 of the system); the join action runs
   the binary with --recoller.

usage: check-installed-data.py CMAKE BUILD_DIR
"""
import configparser
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

PNG_SIZES = (16, 24, 32, 48, 64, 128, 256)
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

problems = []


def problem(text):
    problems.append(text)


def png_facts(path):
    """(width, height, has_alpha) from the header and chunk list of a PNG file."""
    data = path.read_bytes()
    if not data.startswith(PNG_MAGIC) or data[12:16] != b"IHDR":
        return None
    width, height, _depth, colour_type = struct.unpack(">IIBB", data[16:26])
    alpha = colour_type in (4, 6) or b"tRNS" in data
    return width, height, alpha


def check_icons(share, icon):
    hicolor = share / "icons" / "hicolor"
    for size in PNG_SIZES:
        path = hicolor / f"{size}x{size}" / "apps" / f"{icon}.png"
        if not path.is_file():
            problem(f"missing icon {path.relative_to(share)}")
            continue
        facts = png_facts(path)
        if facts is None:
            problem(f"{path.relative_to(share)} is not a PNG file")
        elif facts[:2] != (size, size):
            problem(f"{path.relative_to(share)} is {facts[0]}x{facts[1]}, not {size}x{size}")
        elif not facts[2]:
            problem(f"{path.relative_to(share)} has no transparency")
    svg = hicolor / "scalable" / "apps" / f"{icon}.svg"
    if not svg.is_file():
        problem(f"missing icon {svg.relative_to(share)}")
        return
    try:
        root = ET.parse(svg).getroot()
    except ET.ParseError as e:
        problem(f"{svg.relative_to(share)} is not well-formed XML: {e}")
        return
    if root.tag != "{http://www.w3.org/2000/svg}svg":
        problem(f"{svg.relative_to(share)} is not an SVG picture")
        return
    box = root.get("viewBox", "").replace(",", " ").split()
    if len(box) != 4 or float(box[2]) != float(box[3]):
        problem(f"{svg.relative_to(share)} has no square viewBox: {root.get('viewBox')!r}")


MIME_NS = "{http://www.freedesktop.org/standards/shared-mime-info}"


def check_mime(share, entry, desktop, binary):
    packages = sorted((share / "mime" / "packages").glob("*.xml"))
    types = {}
    for package in packages:
        for t in ET.parse(package).getroot().iter(f"{MIME_NS}mime-type"):
            types[t.get("type")] = [g.get("pattern") for g in t.iter(f"{MIME_NS}glob")]
    opened = [t for t in entry.get("MimeType", "").split(";") if t]
    if not opened:
        problem("the desktop file opens no MIME type")
    for t in opened:
        if t not in types:
            problem(f"the desktop file opens {t}, which no installed package defines")
    if shutil.which("update-mime-database"):
        run = subprocess.run(["update-mime-database", str(share / "mime")], capture_output=True, text=True)
        # It notes that a scratch prefix is off the search path: only its complaints count.
        if run.returncode != 0 or any(w in run.stderr for w in ("rror", "arning", "nknown", "nvalid")):
            problem(f"update-mime-database:\n{run.stdout}{run.stderr}")
    if types.get("application/x-morcelor-count") != ["*.mcl"]:
        problem(f"the count file's globs are {types.get('application/x-morcelor-count')}, not ['*.mcl']")
    if "text/x-morcelor-sha256" not in types or types["text/x-morcelor-sha256"]:
        problem("the list's type must exist and claim no glob")
    actions = [a for a in entry.get("Actions", "").split(";") if a]
    joins = [desktop[f"Desktop Action {a}"].get("Exec", "") for a in actions if f"Desktop Action {a}" in desktop]
    if not any(e.split()[:2] == [binary, "--recoller"] for e in joins):
        problem(f"no desktop action runs '{binary} --recoller': {joins}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    cmake, build = sys.argv[1], sys.argv[2]
    if not shutil.which("appstreamcli"):
        sys.exit("appstreamcli is not installed (scripts/install-deps.sh installs it)")

    with tempfile.TemporaryDirectory(prefix="morcelor-data-") as prefix:
        run = subprocess.run([cmake, "--install", build, "--component", "data", "--prefix", prefix],
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"installing the data component failed:\n{run.stdout}{run.stderr}")
        share = pathlib.Path(prefix) / "share"

        run = subprocess.run(["appstreamcli", "validate-tree", "--no-net", "--strict", prefix],
                             capture_output=True, text=True)
        if run.returncode != 0:
            problem(f"appstreamcli validate-tree:\n{run.stdout}{run.stderr}")

        metainfos = sorted((share / "metainfo").glob("*.metainfo.xml"))
        if len(metainfos) != 1:
            sys.exit(f"expected one metainfo file, found {[m.name for m in metainfos]}")
        component = ET.parse(metainfos[0]).getroot()
        launchable = component.findtext("launchable[@type='desktop-id']")
        binary = component.findtext("provides/binary")
        if metainfos[0].name != f"{component.findtext('id')}.metainfo.xml":
            problem(f"{metainfos[0].name} is not named after its component id")

        desktop_path = share / "applications" / (launchable or "")
        if not launchable or not desktop_path.is_file():
            sys.exit(f"the launchable desktop file {launchable!r} is not installed")
        desktop = configparser.ConfigParser(interpolation=None, strict=False)
        desktop.optionxform = str
        desktop.read(desktop_path, encoding="utf-8")
        entry = desktop["Desktop Entry"]

        check_icons(share, entry.get("Icon", ""))
        program = entry.get("Exec", "").split()[0] if entry.get("Exec") else ""
        if program != binary:
            problem(f"the desktop file runs {program!r}, the metainfo provides {binary!r}")
        check_mime(share, entry, desktop, binary)
        man = share / "man" / "man1"
        if not ((man / f"{binary}.1").is_file() or (man / f"{binary}.1.gz").is_file()):
            problem(f"no manual page man1/{binary}.1 for {binary!r}")

    for p in problems:
        print(f"FAILED: {p}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
