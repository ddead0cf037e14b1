#!/usr/bin/env python3
"""Checks that the program's sources (src/) see the layer's API and nothing else of it.

Each source of src/ is compiled with the very command the build gives it (from
compile_commands.json) as far as the preprocessor, on small probes instead of the source:
- every header of the API (platform/*/include/platform/*.h) is found, and all it
  includes, without Qt (the build compiles them anyway);
- a Qt header, a storage header, the run-time's own headers and the test hooks are not
  found.

Usage: check-src-includes.py BUILD_DIR SOURCE_DIR [--widen DIR]...

Exit status: 0 when src/ is kept apart; 1 when a forbidden header is reachable from
src/ (found: compiling it may still fail); 2 when the check cannot run (no compile
commands, an API header that does not preprocess).

--widen DIRS (directories separated by ":") adds -I DIR to every command, as a build
that let Qt or storage reach src/ would: the check of the check. Then every forbidden
header must be reachable (exit 0), else exit 1; one command of src/ is enough for that.
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

FORBIDDEN = [
    "QString",                 # Qt Core, by its own directory
    "QtCore/QObject",          # Qt Core, by Qt's directory
    "QtWidgets/QWidget",
    "QtDBus/QDBusConnection",
    "storage/Drive.h",         # the storage part
    "storage/UDisks.h",
    "runtime/QtText.h",        # the run-time's own headers (Qt inside)
    "runtime/GuiThread.h",
    "forms/TestHooks.h",       # test support only
]

# Options that name the source, the object or the dependency file of the real build.
DROP_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
DROP = {"-c", "-MD", "-MMD"}


def commands_of_src(build_dir, source_dir):
    """The compile commands of the sources under src/, as argument lists without
    source, object and dependency file; equal commands once."""
    path = os.path.join(build_dir, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"check-src-includes: cannot read {path}: {e}")
    src = os.path.realpath(os.path.join(source_dir, "src")) + os.sep
    commands = {}
    for entry in entries:
        directory = entry["directory"]
        file = os.path.realpath(os.path.join(directory, entry["file"]))
        if not file.startswith(src):
            continue
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        if os.path.basename(args[0]) in ("ccache", "sccache"):
            args = args[1:]
        kept, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
            elif a in DROP_WITH_VALUE:
                skip = True
            elif a in DROP or os.path.realpath(os.path.join(directory, a)) == file:
                continue
            else:
                kept.append(a)
        key = (directory, tuple([args[0]] + kept))
        commands.setdefault(key, []).append(os.path.relpath(file, source_dir))
    if not commands:
        print(f"check-src-includes: no source of src/ in {path} "
              "(configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON)", file=sys.stderr)
        sys.exit(2)
    return commands


def preprocess(directory, command, probe):
    r = subprocess.run(list(command) + ["-E", probe, "-o", os.devnull], cwd=directory,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def not_found(output, header):
    # GCC: "fatal error: QString: No such file or directory"; Clang: "'QString' file not found".
    return (f"{header}: No such file or directory" in output
            or f"'{header}' file not found" in output)


def main():
    args = sys.argv[1:]
    widen = []
    while "--widen" in args:
        i = args.index("--widen")
        if i + 1 >= len(args):
            sys.exit(__doc__)
        for d in args[i + 1].split(":"):
            if d:
                widen += ["-I", d]
        del args[i:i + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    build_dir, source_dir = args
    api = sorted(
        f"platform/{name}"
        for part in ("runtime", "storage", "forms")
        for d in [os.path.join(source_dir, "platform", part, "include", "platform")]
        if os.path.isdir(d)
        for name in os.listdir(d) if name.endswith(".h"))
    if not api:
        sys.exit(f"check-src-includes: no API header under {source_dir}/platform/*/include/platform")

    refused = set()   # (command, header) pairs found missing
    broken = False
    commands = commands_of_src(build_dir, source_dir)
    if widen:
        commands = dict(list(commands.items())[:1])
    with tempfile.TemporaryDirectory() as tmp:
        for key, files in commands.items():
            directory, command = key
            command = list(command) + widen
            print(f"-- as {', '.join(files)}")
            probe = os.path.join(tmp, "api.cpp")
            with open(probe, "w", encoding="utf-8") as f:
                f.writelines(f"#include <{h}>\n" for h in api)
            status, output = preprocess(directory, command, probe)
            if status != 0:
                print(f"the API headers do not preprocess on their own:\n{output}")
                broken = True
                continue
            print(f"   the {len(api)} API headers are found, without Qt")
            for header in FORBIDDEN:
                probe = os.path.join(tmp, "forbidden.cpp")
                with open(probe, "w", encoding="utf-8") as f:
                    f.write(f"#include <{header}>\n")
                status, output = preprocess(directory, command, probe)
                if status != 0 and not_found(output, header):
                    print(f"   refused: <{header}> is not found")
                    refused.add((key, header))
                else:
                    print(f"   REACHABLE: src/ can include <{header}>")
                    if status != 0:
                        print("   (found, then the preprocessor stops:)\n" + "\n".join(output.splitlines()[:4]))
    if broken:
        return 2
    if widen:
        return 0 if not refused else 1
    return 0 if len(refused) == len(FORBIDDEN) * len(commands) else 1


if __name__ == "__main__":
    sys.exit(main())
