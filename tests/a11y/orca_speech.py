#!/usr/bin/python3
"""What Orca says of the program's work, read back from Orca's own debug log.

Starts a virtual display, a session bus and the accessibility bus (as
atspi_program.py does), then Orca with its debug log, and drives the program as a
keyboard user would: the drive list arrowed down and up, a split to a folder drive
(MORCELOR_DRIVES), then the join of a set of three pieces. Each status the status bar
goes through, each prompt, and the drive chosen must be among Orca's "SPEECH OUTPUT"
lines, each once; the lines heard are printed.

Usage: orca_speech.py MORCELOR
Exit status 77 (skipped) when Orca, pyatspi or at-spi2-core is missing.
"""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_program as bus  # noqa: E402

SKIP = 77
SPLIT_END = "Découpage terminé. 1 disques utilisés."
JOIN_END = "Recollage terminé : %s est vérifié."
PHASES = {"down": "the drive list, Down", "up": "the drive list, Up", "split": "a split to a folder drive",
          "join": "a join of three pieces from a folder", "many": "a join of forty pieces from a folder"}
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


class Orca:
    """Orca on the session's buses, its speech written to its debug log only.

    Orca writes its log through a buffer: it is read once Orca has ended, each phase's
    lines picked by their time."""

    # The text, then the voice's settings: "SPEECH OUTPUT: 'text'{...}" or "'text' {...}".
    SPOKEN = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d+) - SPEECH OUTPUT: '(.*)' ?\{[^{}]*\}$")

    def __init__(self, tmp):
        self.log = os.path.join(tmp, "orca-debug.txt")
        prefs = os.path.join(tmp, "orca")
        os.makedirs(prefs)
        env = dict(os.environ)
        # No speech server is started: Orca logs what it would say all the same.
        env.update({"HOME": tmp, "SPEECHD_CMD": "/bin/false"})
        self.process = subprocess.Popen(["orca", "--replace", "--user-prefs", prefs, "--debug-file=" + self.log],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.phases = []
        if not bus.wait_for(lambda: bus.app_named("orca"), 60):
            raise RuntimeError("Orca did not start")
        # Its listeners registered.
        bus.pump(3.0)

    @staticmethod
    def now():
        t = time.localtime()
        return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + (time.time() % 1)

    def begin(self, what):
        self.phases.append([what, self.now(), None])

    def end(self, quiet=3.0):
        """Ends the phase once Orca has had the time to say what it was told."""
        bus.pump(quiet)
        self.phases[-1][2] = self.now()

    def stop(self):
        """The lines spoken in each phase, by its name."""
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            print("Orca did not end: its log may lack its last lines")
            self.process.kill()
            self.process.wait()
        lines = []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = self.SPOKEN.match(line)
                if m:
                    h, mi, sec, frac, text = m.groups()
                    lines.append((int(h) * 3600 + int(mi) * 60 + int(sec) + float("0." + frac), text))
        return {what: [text for at, text in lines if start <= at <= end] for what, start, end in self.phases}


def status_label(window):
    """The label that holds the window's status text."""
    bar = bus.find(window, "status bar")
    return bar.getChildAtIndex(0) if bar and bar.childCount else None


def key(*names):
    for name in names:
        subprocess.run(["xdotool", "key", name], check=False)
        bus.pump(0.3)


def focus_window(title):
    window = bus.x_window(title)
    if window:
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=False)
    bus.pump(1.0)


def tab_to(node, tries=12):
    import pyatspi
    for _ in range(tries):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return True
        key("Tab")
    return node.getState().contains(pyatspi.STATE_FOCUSED)


def heard_once(heard, texts, what):
    for text in texts:
        check(heard.count(text) == 1, "%s: « %s » is spoken once (%d times)" % (what, text, heard.count(text)))


def said_once(heard, what):
    """No line twice: a status spoken again would be heard as a new one."""
    twice = unique([line for line in heard if heard.count(line) > 1])
    check(not twice, "%s: nothing is spoken twice (%r)" % (what, twice))


def percentages(heard):
    return [line for line in heard if re.fullmatch(r"\d+ ?(percent|pour cent|%)\.?", line.strip())]


def split(exe, tmp, stubs, orca):
    """Arrows through the drive list, then splits to a folder drive."""
    drive = os.path.join(tmp, "disque")
    os.makedirs(drive)
    source = os.path.join(tmp, "rapport.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(200000))
    program = bus.Program(exe, [source], bus.program_env(tmp, "a=%s;c=/" % drive, stubs))
    try:
        main = program.window("dialog", "Le Morcelor")
        if not check(main is not None, "the main window is on the accessibility bus"):
            return
        drives = bus.find(main, "combo box", "Unité de disque")
        bus.wait_for(lambda: drives.queryText().getText(0, -1) == "a:", 10)
        focus_window("Le Morcelor")
        check(tab_to(drives), "Tab reaches the drive list")
        bus.pump(1.0)
        orca.begin("down")
        key("Down")
        orca.end(1.5)
        orca.begin("up")
        key("Up")
        orca.end(1.5)

        button = bus.find(main, "push button", "Découpe")
        check(tab_to(button), "Tab reaches « Découpe »")
        bus.pump(1.0)
        status = status_label(main)
        orca.begin("split")
        key("space")
        app = bus.app_named("Le Morcelor")
        prompt = bus.wait_for(lambda: bus.find(app, "label", contains="Insérer la disquette n°1"))
        check(prompt is not None, "the disk prompt shows")
        bus.pump(1.0)
        key("Return")
        check(bus.wait_for(lambda: status.name == SPLIT_END, 30) is not None, "the split ends: %r" % status.name)
        orca.end()
    finally:
        program.stop()


def unique(texts):
    seen = []
    for text in texts:
        if text not in seen:
            seen.append(text)
    return seen


def make_set(folder, name, pieces):
    """A set as the split leaves it: NAME.001..., NAME.mcl and NAME.sha256."""
    os.makedirs(folder)
    whole = b""
    lines = []
    for n in range(1, pieces + 1):
        data = os.urandom(5000 + n)
        whole += data
        piece = "%s.%03d" % (name, n)
        with open(os.path.join(folder, piece), "wb") as f:
            f.write(data)
        lines.append("%s  %s\n" % (hashlib.sha256(data).hexdigest(), piece))
    lines.append("%s  %s\n" % (hashlib.sha256(whole).hexdigest(), name))
    with open(os.path.join(folder, name + ".mcl"), "wb") as f:
        f.write(struct.pack("<I", pieces))
    with open(os.path.join(folder, name + ".sha256"), "w") as f:
        f.writelines(lines)
    return os.path.join(folder, name + ".001")


def join(exe, tmp, stubs, orca, pieces, phase):
    """Joins a set of `pieces` pieces from a folder."""
    name = "%s.tar" % phase
    first = make_set(os.path.join(tmp, phase), name, pieces)
    target = os.path.join(tmp, "recolle")
    os.makedirs(target, exist_ok=True)
    drives = "a=%s" % os.path.join(tmp, "disque")
    program = bus.Program(exe, ["--recoller", first, "--vers", target], bus.program_env(tmp, drives, stubs))
    try:
        window = program.window("dialog", "Le Morcelor — Recoller")
        if not check(window is not None, "the join window is on the accessibility bus"):
            return
        focus_window("Le Morcelor — Recoller")
        button = bus.find(window, "push button", "Recoller")
        check(tab_to(button), "Tab reaches « Recoller »")
        bus.pump(1.0)
        status = status_label(window)
        orca.begin(phase)
        key("space")
        end = JOIN_END % os.path.join(target, name)
        check(bus.wait_for(lambda: status.name == end, 30) is not None, "the join ends: %r" % status.name)
        orca.end()
    finally:
        program.stop()


def compare(heard, target):
    """Orca's lines against the texts that must be heard."""
    for what in ("down", "up", "split", "join", "many"):
        print("--- %s, spoken by Orca:" % PHASES[what])
        for line in heard.get(what, []):
            print("    " + line)
    down, up = heard.get("down", []), heard.get("up", [])
    check(any(line.startswith("c:") for line in down), "Down: the drive chosen, c:, is spoken (%r)" % down)
    check(any(line.startswith("a:") for line in up), "Up: the drive chosen, a:, is spoken (%r)" % up)
    split = heard.get("split", [])
    check(any(line.startswith("Insérer la disquette n°1 dans a:") for line in split), "the prompt is spoken")
    heard_once(split, ["Découpage en cours...", "Disquette 1 en cours.", "Disquette 1 terminée.", SPLIT_END], "split")
    said_once(split, "split")
    # Orca says a progress bar's first change, then one every ten seconds, and 100 %.
    check(len(percentages(split)) <= 2, "split: no more percentages than Orca's own pace (%r)" % percentages(split))
    joined = heard.get("join", [])
    heard_once(joined, ["Recollage en cours...", "Morceau 1 sur 3…", "Morceau 2 sur 3…", "Morceau 3 sur 3…",
                        JOIN_END % os.path.join(target, "join.tar")], "join")
    said_once(joined, "join")
    check(len(percentages(joined)) <= 2, "join: no more percentages than Orca's own pace (%r)" % percentages(joined))
    # Forty pieces joined in a blink: a burst of statuses, then one a second, the last
    # being the end (Orca itself drops what comes in a flood of events, as the progress
    # bar's are here); never a piece said after a later one.
    many = heard.get("many", [])
    heard_once(many, [JOIN_END % os.path.join(target, "many.tar")], "forty pieces")
    said_once(many, "forty pieces")
    numbers = [int(m.group(1)) for m in map(re.compile(r"Morceau (\d+) sur 40…").fullmatch, many) if m]
    check(len(numbers) < 20 and numbers == sorted(numbers),
          "forty pieces: not every piece is told, and those told in order (%r)" % numbers)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    if not shutil.which("orca"):
        print("skipped: Orca missing (Debian orca)")
        return SKIP
    missing = bus.session_missing(["xdotool"])
    if missing:
        print("skipped: " + missing)
        return SKIP
    tmp = tempfile.mkdtemp(prefix="morcel-orca-")
    os.environ["XDG_RUNTIME_DIR"] = tmp
    display = bus.start_display(tmp)
    processes = bus.start_buses(tmp) + [display]
    try:
        import pyatspi  # noqa: F401  (after the buses: it connects at import)
        stubs, _ = bus.make_stubs(tmp)
        orca = Orca(tmp)
        try:
            split(exe, tmp, stubs, orca)
            join(exe, tmp, stubs, orca, 3, "join")
            join(exe, tmp, stubs, orca, 40, "many")
        finally:
            heard = orca.stop()
        compare(heard, os.path.join(tmp, "recolle"))
    finally:
        for process in processes:
            process.terminate()
            process.wait()
        if not os.environ.get("MORCELOR_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
