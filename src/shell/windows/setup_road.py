#!/usr/bin/python3
"""Quaylark on Windows as a person meets it, under Wine inside the network rig
(tests/rig/rig.sh run), in a Wine prefix made afresh for each run:

1. the installer, run silently, puts the program, its Start-menu shortcut and
   its entry among the user's installed programs where they belong;
2. the installed program passes the road of rig_road.py (--no-browser);
3. started as from its shortcut, it shows its page in Edge (a stand-in
   msedge.exe where Edge installs itself) as an application window of a
   profile of its own; a second start exits 0 and the first opens its page
   again; the road runs through the page's address; closing the window (the
   stand-in's browser ending) ends the program, which exits 0 with its
   history whole; the page's token was printed by nobody;
4. the uninstaller, run silently, removes the program, its shortcut, its
   entry and its Edge profile, and leaves the settings folder and the photos.

  setup_road.py --wine PREFIX --setup SETUP.exe --stand-in MSEDGE.exe
                --run-and-wait RUN_AND_WAIT.exe --version VERSION

Exits 77 (skipped) outside the rig.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import rig_road  # noqa: E402
from rig_road import SKIP, WINE_RUN, check, fail, windows_path  # noqa: E402

# Generous limits for a slow machine; they end a hung step, they time nothing.
STEP_LIMIT = 300
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quaylark"


def wine(prefix, *args, env=None, limit=STEP_LIMIT):
    """Runs a Windows program in the prefix to its end: (status, output)."""
    r = subprocess.run([str(WINE_RUN), prefix, *args], capture_output=True, text=True, errors="replace",
                       timeout=limit, env=env)
    return r.returncode, r.stdout + r.stderr


def windows_argv(line):
    """A command line split as CommandLineToArgvW splits it."""
    args, cur, i, quoted, have = [], [], 0, False, False
    while i < len(line):
        c = line[i]
        if c == "\\":
            n = 0
            while i < len(line) and line[i] == "\\":
                n, i = n + 1, i + 1
            if i < len(line) and line[i] == '"':
                cur.append("\\" * (n // 2))
                if n % 2:
                    cur.append('"')
                    i += 1
            else:
                cur.append("\\" * n)
            have = True
            continue
        if c == '"':
            quoted, have = not quoted, True
        elif c in " \t" and not quoted:
            if have:
                args.append("".join(cur))
            cur, have = [], False
        else:
            cur.append(c)
            have = True
        i += 1
    if have:
        args.append("".join(cur))
    return args


def wait_until(what, predicate, limit=STEP_LIMIT):
    give_up = time.monotonic() + limit
    while not (value := predicate()):
        check(time.monotonic() < give_up, f"gave up waiting for {what}")
        time.sleep(0.2)
    return value


class Prefix:
    """The fresh Wine prefix and the user's folders in it."""

    def __init__(self, path):
        self.path = str(path)
        subprocess.run([str(WINE_RUN), "--stop", self.path], check=False)
        shutil.rmtree(self.path, ignore_errors=True)
        for leftover in (self.path + ".lease", self.path + ".lock"):
            pathlib.Path(leftover).unlink(missing_ok=True)
        # Made before any step's clock starts: on a busy machine a first boot takes minutes.
        made = subprocess.run([str(WINE_RUN), "--prepare", self.path], stderr=subprocess.PIPE, text=True)
        check(made.returncode == 0, f"the Wine prefix {self.path} was not made: {made.stderr.strip()}")

    def user_dir(self):
        users = [p for p in (pathlib.Path(self.path) / "drive_c" / "users").iterdir()
                 if p.name != "Public" and (p / "AppData").is_dir()]
        check(len(users) == 1, f"one user's folder in the prefix, not {users}")
        return users[0]

    def local(self):
        return self.user_dir() / "AppData" / "Local"

    def roaming(self):
        return self.user_dir() / "AppData" / "Roaming"

    def registry(self, key):
        """The values of a registry key, or None when there is none."""
        status, out = wine(self.path, "reg", "query", key)
        if status != 0:
            return None
        values = {}
        for line in out.splitlines():
            m = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
            if m:
                values[m.group(1)] = m.group(3)
        return values


def install(prefix, setup, version):
    status, out = wine(prefix.path, setup, "/S")
    check(status == 0, f"the installer ended with {status}: {out}")
    programs = prefix.local() / "Programs" / "Quaylark"
    program = programs / "quaylark.exe"
    check(program.is_file() and (programs / "uninstall.exe").is_file(), f"not installed into {programs}")

    shortcut = prefix.roaming() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Quaylark.lnk"
    check(shortcut.is_file(), f"no Start-menu shortcut at {shortcut}")
    # The shortcut names the installed program (as its target and its icon).
    target = r"\AppData\Local\Programs\Quaylark\quaylark.exe"
    data = shortcut.read_bytes()
    check(target.encode("utf-16-le") in data or target.encode() in data, "the shortcut does not name the program")

    entry = prefix.registry(UNINSTALL_KEY)
    check(entry is not None, "no entry among the installed programs")
    check(entry.get("DisplayName") == "Quaylark" and entry.get("DisplayVersion") == version,
          f"the entry reads {entry}")
    check("uninstall.exe" in entry.get("UninstallString", ""), f"the entry has no uninstaller: {entry}")
    print(f"setup_road: installed {version} into {programs}", file=sys.stderr)
    return program


def no_browser_road(prefix, program, root):
    dest, settings = root / "dest1", root / "settings1"
    dest.mkdir()
    shell = rig_road.Shell(str(program), prefix.path, settings, dest)
    try:
        rig_road.road(shell, dest, settings)
    finally:
        code = shell.stop()
    check(code == 0, f"the installed program did not end cleanly: {code}; {''.join(shell.err)}")


class Window:
    """The installed program started as from its shortcut (its own settings
    folder), with the stand-in Edge recording into record."""

    def __init__(self, prefix, program, dest, record):
        self.record = record
        self.env = dict(os.environ, QK_STAND_IN_RECORD=windows_path(record))
        self.args = [str(program), "--choose-folder", windows_path(dest)]
        self.proc = subprocess.Popen([str(WINE_RUN), prefix.path, *self.args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                                     env=self.env)
        self.out, self.err = [], []
        threading.Thread(target=lambda: self.out.extend(self.proc.stdout), daemon=True).start()
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()

    def records(self, kind):
        if not self.record.exists():
            return []
        lines = self.record.read_text(encoding="utf-8", errors="replace").splitlines()
        return [line.split(" ", 1)[1] for line in lines if line.startswith(kind + " ")]

    def launches(self, count):
        """The command lines of the first count starts of Edge, once there are."""
        return wait_until(f"{count} start(s) of Edge", lambda: (ls := self.records("launch"))[count - 1:] and ls)


def window_road(prefix, program, root, stand_in):
    edge_dir = pathlib.Path(prefix.path) / "drive_c" / "Program Files (x86)" / "Microsoft" / "Edge" / "Application"
    edge_dir.mkdir(parents=True)
    shutil.copy(stand_in, edge_dir / "msedge.exe")
    dest = root / "dest2"
    dest.mkdir()
    window = Window(prefix, program, dest, root / "edge-runs.txt")
    outputs = []
    try:
        first = windows_argv(window.launches(1)[0])
        check(first[0].lower().endswith(r"\microsoft\edge\application\msedge.exe"), f"Edge started as {first[0]}")
        apps = [a[len("--app="):] for a in first if a.startswith("--app=")]
        check(len(apps) == 1, "Edge was not asked for an application window")
        link = apps[0]
        base, token = rig_road.parse_link(link)
        profiles = [a[len("--user-data-dir="):] for a in first if a.startswith("--user-data-dir=")]
        check(len(profiles) == 1 and profiles[0].lower().endswith(r"\appdata\local\quaylark\edge"),
              f"Edge's profile: {profiles}")
        check((prefix.local() / "Quaylark" / "Edge").is_dir(), "the program's Edge profile folder was not made")
        check("--window-size=1180,760" in first, f"the window's size: {first}")
        check(any(a.startswith("--window-position=") for a in first), f"the window's place: {first}")
        # The browser ends only when its window closes; the launcher is gone.
        wait_until("Edge's browser", lambda: window.records("browser"))
        check(window.proc.poll() is None, "the program ended when Edge's launcher did")

        # A second start: exits 0, and the first shows its page once more
        # (the stand-in has no window to bring forward).
        status, out = wine(prefix.path, *window.args, env=window.env)
        outputs.append(out)
        check(status == 0, f"the second start ended with {status}: {out}")
        again = windows_argv(window.launches(2)[1])
        check(f"--app={link}" in again, "the page shown again is not the first program's")

        settings = prefix.roaming() / "Quaylark"
        api = rig_road.Api(link)
        rig_road.road(api, dest, settings)

        status, out = wine(prefix.path, str(edge_dir / "msedge.exe"), "--close", env=window.env)
        outputs.append(out)
        check(status == 0, f"the stand-in could not close its window: {out}")
        try:
            code = window.proc.wait(STEP_LIMIT)
        except subprocess.TimeoutExpired:
            fail("the program did not end when its window closed")
        check(code == 0, f"the program ended with {code}: {''.join(window.err)}")
        check(len(window.records("closed")) == 2, "every browser of the window closed")

        # The store was closed, not cut off: every line of the history whole.
        text = (settings / "history.jsonl").read_text()
        check(text.endswith("\n"), "the history ends in a torn line")
        for line in text.splitlines():
            json.loads(line)
        print(f"setup_road: the window's road ran; the program ended with {code}", file=sys.stderr)
    finally:
        if window.proc.poll() is None:
            window.proc.kill()
        window.proc.wait()
    # Wine's own output included: nothing the program or Edge printed holds
    # the page's address or its token.
    printed = "".join(window.out) + "".join(window.err) + "".join(outputs)
    check(link not in printed and token not in printed, "the page's token was printed")
    check(base not in printed, "the page's address was printed")
    return settings, dest


def uninstall(prefix, run_and_wait, settings, dest):
    kept = {p: p.read_bytes() for p in settings.rglob("*") if p.is_file()}
    photos = {p: p.stat().st_size for p in dest.rglob("*") if p.is_file()}
    check(kept and photos, "nothing to keep through the uninstall")
    uninstaller = windows_path(prefix.local() / "Programs" / "Quaylark" / "uninstall.exe")
    # The uninstaller goes on from a copy of itself: wait for the copy too.
    status, out = wine(prefix.path, str(run_and_wait), uninstaller, "/S")
    check(status == 0, f"the uninstaller ended with {status}: {out}")
    check(not (prefix.local() / "Programs" / "Quaylark").exists(), "the program's folder is still there")
    shortcut = prefix.roaming() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Quaylark.lnk"
    check(not shortcut.exists(), "the shortcut is still there")
    check(prefix.registry(UNINSTALL_KEY) is None, "the entry among the installed programs is still there")
    check(not (prefix.local() / "Quaylark" / "Edge").exists(), "the program's Edge profile is still there")
    for p, data in kept.items():
        check(p.is_file() and p.read_bytes() == data, f"the uninstaller changed the settings: {p}")
    for p, size in photos.items():
        check(p.is_file() and p.stat().st_size == size, f"the uninstaller touched a photo: {p}")
    print(f"setup_road: uninstalled; {len(kept)} settings files and {len(photos)} photos stayed", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", metavar="PREFIX", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--stand-in", required=True)
    ap.add_argument("--run-and-wait", required=True)
    ap.add_argument("--version", required=True)
    args = ap.parse_args()
    if why := rig_road.in_rig():
        print(f"setup_road: skipped: {why}", file=sys.stderr)
        sys.exit(SKIP)

    prefix = Prefix(args.wine)
    root = pathlib.Path(tempfile.mkdtemp(prefix="qk-setup-road-"))
    try:
        program = install(prefix, args.setup, args.version)
        no_browser_road(prefix, program, root)
        settings, dest = window_road(prefix, program, root, args.stand_in)
        uninstall(prefix, args.run_and_wait, settings, dest)
    finally:
        subprocess.run([str(WINE_RUN), "--stop", prefix.path], check=False)
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
