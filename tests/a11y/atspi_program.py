#!/usr/bin/python3
"""The program as a screen reader meets it: through the real accessibility bus.

Starts a virtual display, a session bus and the accessibility bus of its own
(at-spi-bus-launcher), runs the program with accessibility on, and reads and drives its
windows with pyatspi, as Orca does: the status text and its changes during a split, the
drive list and a change of drive, the about box's links, and the format dialog's controls.

Usage: atspi_program.py MORCELOR MAIL WEB
Exit status 77 (skipped) when pyatspi or at-spi2-core is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
LAUNCHERS = ["/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"]

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def session_missing(tools, packages=""):
    """What an accessibility session on a virtual display lacks here, with `tools`, or None."""
    needed = ["dbus-daemon", "Xvfb"] + tools
    if not any(os.path.exists(p) for p in LAUNCHERS) or not all(shutil.which(t) for t in needed):
        return ("at-spi-bus-launcher, %s missing (Debian at-spi2-core, dbus-daemon, xvfb, xdotool%s)"
                % (", ".join(needed), ", " + packages if packages else ""))
    try:
        import gi
        gi.require_version("Atspi", "2.0")
    except (ImportError, ValueError):
        return "pyatspi missing (Debian python3-pyatspi)"
    return None


def start_display(tmp):
    """A virtual display: on Qt's offscreen platform the accessibility bridge never starts."""
    read, write = os.pipe()
    display = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                               pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        os.environ["DISPLAY"] = ":" + f.readline().strip()
    return display


def start_buses(tmp):
    """A session bus and an accessibility bus; sets the variables that lead to them."""
    session = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = session.stdout.readline().strip()
    launcher = next(path for path in LAUNCHERS if os.path.exists(path))
    bus = subprocess.Popen([launcher, "--launch-immediately"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    # Asked only once the launcher owns its name: asking before would have the session
    # bus start a second launcher, with an accessibility bus of its own.
    for _ in range(100):
        owned = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.a11y.Bus"], capture_output=True, text=True)
        if "true" in owned.stdout:
            break
        time.sleep(0.1)
    # The program finds the accessibility bus through the session bus; pyatspi is told,
    # lest it fall back on the session bus itself.
    reply = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True, text=True)
    os.environ["AT_SPI_BUS_ADDRESS"] = reply.stdout.strip()
    return [bus, session]


def pump(seconds=0.05):
    from gi.repository import GLib
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def wait_for(condition, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
        except Exception:
            value = None
        if value:
            return value
        pump()
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def find(root, role, name=None, contains=None):
    for node in walk(root):
        if node.getRoleName() != role:
            continue
        if name is not None and node.name != name:
            continue
        if contains is not None and contains not in node.name:
            continue
        return node
    return None


def app_named(name):
    import pyatspi
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "Toggle", "toggle"):
            return action.doAction(i)
    return action.doAction(0)


def focusable(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_FOCUSABLE)


def x_window(title):
    """The X window shown with this title, or None (xdotool)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True)
    ids = found.stdout.split()
    return int(ids[0]) if ids else None


def transient_owner(title):
    """The window that the window with this title is transient for (WM_TRANSIENT_FOR)."""
    window = x_window(title)
    if window is None:
        return None
    prop = subprocess.run(["xprop", "-id", str(window), "WM_TRANSIENT_FOR"], capture_output=True, text=True)
    if "# " not in prop.stdout:
        return None
    return int(prop.stdout.split("# ")[1].split(",")[0].strip(), 16)


class Program:
    def __init__(self, exe, args, env):
        self.process = subprocess.Popen([exe] + args, env=env)

    def window(self, role, name, timeout=20):
        def found():
            app = app_named("Le Morcelor")
            return app and find(app, role, name)
        return wait_for(found, timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def program_env(tmp, drives, stubs):
    env = dict(os.environ)
    # Qt finds the accessibility bus through the session bus, as on a desktop (given the
    # address directly, this Qt never registers).
    env.pop("AT_SPI_BUS_ADDRESS", None)
    env.update({
        "QT_QPA_PLATFORM": "xcb",
        "QT_QPA_PLATFORMTHEME": "",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "MORCELOR_DRIVES": drives,
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "HOME": tmp,
    })
    # The desktop's openers are stubs that write down what they were given; no GNOME
    # Disks, so that the program's own format dialog opens.
    paths = [stubs] + [d for d in os.environ.get("PATH", "").split(":")
                       if d and not os.path.exists(os.path.join(d, "gnome-disks"))]
    env["PATH"] = ":".join(paths)
    return env


def make_stubs(tmp):
    stubs = os.path.join(tmp, "stubs")
    os.makedirs(stubs)
    log = os.path.join(tmp, "opened.txt")
    for name in ("xdg-open", "xdg-email"):
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % log)
        os.chmod(path, 0o755)
    return stubs, log


def status_and_links(exe, mail, web, tmp, stubs, log):
    """The status bar's text and its changes during a split; the about box's links."""
    import pyatspi
    drive = os.path.join(tmp, "disque")
    os.makedirs(drive)
    source = os.path.join(tmp, "rapport.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(50000))
    program = Program(exe, [source], program_env(tmp, "a=%s;c=/" % drive, stubs))
    try:
        main = program.window("dialog", "Le Morcelor")
        if not check(main is not None, "the main window is on the accessibility bus"):
            return
        bar = find(main, "status bar", "État")
        check(bar is not None, "the status bar is there, named « État »")
        text = bar and bar.childCount == 1 and bar.getChildAtIndex(0)
        check(bool(text) and text.getRoleName() == "label", "the status bar holds its text as a label")
        drives = find(main, "combo box", "Unité de disque")
        check(drives is not None, "the drive list is named by its label")
        if drives:
            # The drives are looked up on a worker: the list fills just after the window shows.
            wait_for(lambda: drives.queryText().getText(0, -1) == "a:", 10)
            shown = drives.queryText().getText(0, -1)
            check(shown == "a:", "the drive list's text is the chosen drive (%r)" % shown)
            check(drives.description == drive, "its description is where the drive is (%r)" % drives.description)

        heard = []     # the label's name when each of its name changes arrives
        bar_heard = []

        def on_name(event):
            if text and event.source == text:
                heard.append(event.source.name)
            elif bar and event.source == bar:
                bar_heard.append(event.source.name)

        activated = []

        def on_activate(event):
            activated.append(event.source.name)

        told = []      # each notification shown: what Orca speaks of a status

        def on_showing(event):
            source = event.source
            if event.detail1 and source.getRoleName() == "notification":
                bar = source.parent
                told.append((source.name, bar.getRoleName() if bar else None,
                             bar.parent.getRoleName() if bar and bar.parent else None))

        pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
        pyatspi.Registry.registerEventListener(on_activate, "window:activate")
        pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
        try:
            # As the user who clicks it: the program is the active one, whose statuses
            # are told.
            window = x_window("Le Morcelor")
            if window:
                subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=False)
            press(find(main, "push button", "Découpe"))
            app = app_named("Le Morcelor")
            prompt = wait_for(lambda: find(app, "label", contains="Insérer la disquette n°1"))
            check(prompt is not None, "the disk prompt is read out")
            if prompt:
                box = prompt.parent
                check(wait_for(lambda: "Découpage" in activated, 5) is not None,
                      "a screen reader is told that the prompt is there (activated: %r)" % activated)
                owner = transient_owner("Découpage")
                check(owner is not None and owner == x_window("Le Morcelor"),
                      "the prompt is transient for the main window (%r, main %r)" % (owner, x_window("Le Morcelor")))
                press(find(box, "push button", "OK"))
            end = "Découpage terminé. 1 disques utilisés."
            check(wait_for(lambda: text.name == end) is not None,
                  "the status label says the end: %r" % (text.name if text else None))
            wait_for(lambda: heard and heard[-1] == end, 5)
        finally:
            pyatspi.Registry.deregisterEventListener(on_name, "object:property-change:accessible-name")
            pyatspi.Registry.deregisterEventListener(on_activate, "window:activate")
            pyatspi.Registry.deregisterEventListener(on_showing, "object:state-changed:showing")
        check(len(heard) >= 2 and heard[-1] == end,
              "each change of the status is announced (heard: %r)" % heard)
        # One event per change: the split goes through five statuses (started, disk 1
        # under way, checked, done, the end), and the bar « État » itself says nothing.
        check(len(heard) == 5, "each status is announced once (heard: %r)" % heard)
        check(not bar_heard, "the status bar « État » itself announces nothing (heard: %r)" % bar_heard)
        check(any(h.startswith("Disquette 1") for h in heard) or "Découpage en cours..." in heard,
              "a status during the split is announced (heard: %r)" % heard)
        # The same statuses, each told once as a notification of a status bar that stands
        # directly in the application: Orca speaks it without a window's name before it.
        names = [t[0] for t in told]
        check(len(names) == len(set(names)) and all(
            text in names for text in ["Découpage en cours...", "Disquette 1 en cours.", "Disquette 1 terminée.", end]),
            "each status is told once as a notification (told: %r)" % names)
        check(all(t[1:] == ("status bar", "application") for t in told),
              "a notification stands in a status bar of the application (%r)" % told)

        if drives:
            drive_change(drives)

        press(find(main, "push button", "A Propos..."))
        about = program.window("dialog", "A Propos de...")
        if not check(about is not None, "the about box opens"):
            return
        links = [find(about, "link", mail), find(about, "link", web)]
        check(all(links), "the mail and web addresses are links")
        check(all(link and focusable(link) for link in links), "both links take the keyboard focus")
        if links[0]:
            press(links[0])
            check(wait_for(lambda: os.path.exists(log) and "mailto:" + mail in open(log).read(), 10)
                  is not None, "following the mail link opens mailto:%s" % mail)
        press(find(about, "push button", "Fermer"))
    finally:
        program.stop()


def drive_change(drives):
    """Arrowing to another drive: one event that tells it.

    For a combo box the toolkit's bridge sends a selection change, with a name change
    that keeps the name (the label's, which screen readers do not repeat); Orca can read
    no entry from that selection change, so the chosen entry also takes the focus, which
    Orca speaks."""
    import pyatspi
    kinds = ["object:property-change:accessible-name", "object:property-change:accessible-value",
             "object:property-change:accessible-description", "object:value-changed", "object:text-changed",
             "object:selection-changed", "object:active-descendant-changed"]
    seen = []
    entries = []   # the entries given the focus: what Orca speaks

    def on_event(event):
        if event.source == drives:
            seen.append((event.type, drives.name, drives.queryText().getText(0, -1)))

    def on_focus(event):
        if event.detail1 and event.source != drives:
            entries.append((event.source.getRoleName(), event.source.name))

    for kind in kinds:
        pyatspi.Registry.registerEventListener(on_event, kind)
    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    try:
        # As a keyboard user gets there: Tab until the list has the focus.
        window = x_window("Le Morcelor")
        if window:
            subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=False)
        for _ in range(12):
            if drives.getState().contains(pyatspi.STATE_FOCUSED):
                break
            subprocess.run(["xdotool", "key", "Tab"], check=False)
            pump(0.2)
        del seen[:]
        del entries[:]
        subprocess.run(["xdotool", "key", "Down"], check=False)
        check(wait_for(lambda: drives.queryText().getText(0, -1).startswith("c:"), 10) is not None,
              "the arrow key chooses the next drive (%r)" % drives.queryText().getText(0, -1))
        pump(1.0)
    finally:
        for kind in kinds:
            pyatspi.Registry.deregisterEventListener(on_event, kind)
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    check(len(entries) == 1 and entries[0][0] == "list item" and entries[0][1].startswith("c:"),
          "the new drive's entry takes the focus, once, and Orca says it (%r)" % entries)
    spoken = [e for e in seen if e[0] != "object:property-change:accessible-name"]
    check(len(spoken) == 1 and spoken[0][0].startswith("object:selection-changed") and spoken[0][2].startswith("c:"),
          "a change of drive is one event, read as the new drive (events: %r)" % seen)
    check(all(e[1] == "Unité de disque" for e in seen),
          "the list keeps its name, so that no name is said again (events: %r)" % seen)


def loop_device(tmp):
    image = os.path.join(tmp, "disquette.img")
    with open(image, "wb") as f:
        f.truncate(1474560)
    made = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
    return made.stdout.strip() if made.returncode == 0 else None


def format_dialog(exe, tmp, stubs):
    """The format dialog's controls, named by their labels."""
    device = loop_device(tmp)
    if not device:
        print("skip the format dialog: no loop device (needs root)")
        return
    source = os.path.join(tmp, "petit.bin")
    with open(source, "wb") as f:
        f.write(b"x" * 1000)
    program = Program(exe, [source], program_env(tmp, "a=%s;c=/" % device, stubs))
    try:
        main = program.window("dialog", "Le Morcelor")
        if not check(main is not None, "the main window is on the accessibility bus"):
            return
        press(find(main, "check box", "Effacer support"))
        wait_for(lambda: find(main, "check box", "Effacer support").getState().contains(
            __import__("pyatspi").STATE_CHECKED), 5)
        press(find(main, "push button", "Découpe"))
        app = app_named("Le Morcelor")
        prompt = wait_for(lambda: find(app, "label", contains="Insérer la disquette n°1"))
        if prompt:
            press(find(prompt.parent, "push button", "OK"))
        dialog = wait_for(lambda: find(app_named("Le Morcelor"), "label", contains="seront définitivement effacés"))
        if not check(dialog is not None, "the format dialog opens"):
            return
        dialog = dialog.parent
        check(find(dialog, "combo box", "Capacité") is not None, "the capacity list is named « Capacité »")
        check(find(dialog, "combo box", "Système de fichiers") is not None,
              "the file system list is named « Système de fichiers »")
        check(find(dialog, "text", "Nom de volume") is not None, "the label field is named « Nom de volume »")
        check(find(dialog, "progress bar", "Progression du formatage") is not None, "the progress bar has a name")
    finally:
        program.stop()
        subprocess.run(["losetup", "-d", device])


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    exe, mail, web = sys.argv[1:]
    missing = session_missing(["xdotool", "xprop"], "x11-utils")
    if missing:
        print("skipped: " + missing)
        return SKIP
    tmp = tempfile.mkdtemp(prefix="morcel-atspi-")
    os.environ["XDG_RUNTIME_DIR"] = tmp
    display = start_display(tmp)
    buses = start_buses(tmp) + [display]
    try:
        import pyatspi  # noqa: F401  (after the buses: it connects at import)
        stubs, log = make_stubs(tmp)
        status_and_links(exe, mail, web, tmp, stubs, log)
        format_dialog(exe, tmp, stubs)
    finally:
        for process in buses:
            process.terminate()
            process.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
