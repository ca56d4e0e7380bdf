#!/usr/bin/python3
"""The whole road through a web shell inside the network rig (tests/rig/rig.sh
run), driven over its loopback API the way the page drives it: the phone is
found by the search, paired with the code it shows, opened, listed and moved
into a destination folder; then every copy is checked against the history on
disk.

  rig_road.py [--wine PREFIX] PROGRAM

With --wine, PROGRAM is quaylark.exe, run by scripts/wine-run.sh in the Wine
prefix PREFIX with --no-browser, and ended by closing its standard input (a
Windows program has no console to get Ctrl+C); its paths are given in Windows
form. The prefix is made (when missing or incomplete) before the program's
start is awaited: on a busy machine its first boot takes minutes. Without
it PROGRAM is a Linux shell (quaylark-web). Wine opens its sockets in its
server process, so the prefix must be one that only this road uses: its
server then starts here, inside the rig's laptop namespace, and searches
nowhere else. Exits 77 (skipped) outside the rig.
"""

import argparse
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
ROOT = pathlib.Path(__file__).resolve().parents[3]
WINE_RUN = ROOT / "scripts" / "wine-run.sh"
# Generous limits for a slow machine; they end a hung road, they time nothing.
START_LIMIT = 180
TRANSFER_LIMIT = 300


def fail(why):
    print(f"rig_road: FAILED: {why}", file=sys.stderr)
    sys.exit(1)


def check(cond, why):
    if not cond:
        fail(why)


def in_rig():
    """The reason this process is not in the rig's laptop namespace, or None."""
    ns = os.environ.get("QK_RIG_LAPTOP_NS")
    if not os.environ.get("QK_RIG") or not ns:
        return "not in the network rig: run under tests/rig/rig.sh run -- rig_road.py ..."
    try:
        mine, rigs = os.stat("/proc/self/ns/net"), os.stat(f"/run/netns/{ns}")
    except OSError as e:
        return f"cannot compare network namespaces: {e}"
    if (mine.st_ino, mine.st_dev) != (rigs.st_ino, rigs.st_dev):
        return f"QK_RIG is set but this process is not in {ns}"
    return None


def windows_path(path):
    # Wine's drive Z: is the root of the file system.
    return "Z:" + str(path).replace("/", "\\")


def unix_path(path):
    """A path that the shell wrote, on this machine."""
    if path.startswith("\\\\?\\"):
        path = path[4:]
    if re.match(r"^[A-Za-z]:\\", path):
        check(path[0] in "zZ", f"a path outside drive Z: {path}")
        path = path[2:].replace("\\", "/")
    return pathlib.Path(path)


def parse_link(link):
    """(base address, token) of the page's address."""
    m = re.match(r"^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)&thumbs=[0-9a-f]+$", link)
    check(m, f"unexpected address {link!r}")
    return f"http://127.0.0.1:{m.group(1)}", m.group(2)


class Api:
    """The bound methods of a running shell, called as the page calls them."""

    def __init__(self, link):
        self.link = link
        self.base, self.token = parse_link(link)

    def call(self, method, *args):
        """(HTTP status, answer) of one bound method."""
        req = urllib.request.Request(f"{self.base}/api/{method}", data=json.dumps(list(args)).encode(),
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def ok(self, method, *args):
        status, body = self.call(method, *args)
        check(status == 200, f"{method}: {status} {body}")
        return body


class Shell(Api):
    """The program as a child process; its first line is the address."""

    def __init__(self, program, wine, settings, dest):
        if wine:
            cmd = [str(WINE_RUN), wine, program, "--no-browser", "--settings", windows_path(settings),
                   "--choose-folder", windows_path(dest)]
        else:
            cmd = [program, "--settings", str(settings), "--choose-folder", str(dest)]
        self.wine = wine
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()
        line = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(START_LIMIT)
        link = line[0].strip() if line else ""
        check(link.startswith("http://127.0.0.1:"),
              f"no address on the first line: {link!r}; stderr: {''.join(self.err)}")
        super().__init__(link)

    def stop(self):
        """Ends the program the ordinary way (Ctrl+C; under Wine, its input
        closed); its exit status, or None when it had to be killed."""
        if self.wine:
            self.proc.stdin.close()
        else:
            self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        if self.wine:
            subprocess.run([str(WINE_RUN), "--stop", self.wine], check=False)
        return code


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def road(shell, dest, settings):
    phone = {k: os.environ.get(f"QK_RIG_PHONE1_{k}", "") for k in ("DEVICE_ID", "CODE", "FINGERPRINT")}

    found = [p for p in shell.ok("Discover") if p["id"] == phone["DEVICE_ID"]]
    check(len(found) == 1, f"the search did not list the phone once: {found}")
    seen = found[0]
    check(seen["online"] and not seen["paired"], f"found as {seen}")
    print(f"rig_road: found by {seen['transport']}", file=sys.stderr)
    check(seen["fpPrefix"] == phone["FINGERPRINT"][:16], f"fingerprint start {seen['fpPrefix']}")

    device = shell.ok("Pair", seen["key"], phone["CODE"])["id"]
    shell.ok("ChooseFolder", device, "")
    shell.ok("Open", device)
    ids = [item["id"] for item in shell.ok("ListAssets", device)]
    check(ids, "the phone listed nothing")
    shell.ok("Start", device, ids)

    give_up = time.monotonic() + TRANSFER_LIMIT
    while (progress := shell.ok("Progress"))["state"] == "running":
        check(time.monotonic() < give_up, f"the transfer never ended: {progress}")
        time.sleep(0.5)
    check(progress["state"] == "verified" and progress["done"] == len(ids), f"the transfer ended as {progress}")
    unsafe = [item["id"] for item in shell.ok("ListAssets", device) if not item["safe"]]
    check(not unsafe, f"not safe after the transfer: {unsafe}")

    # Every copy is in its year and month folder of the destination, with the
    # bytes whose hash the history holds (the phone's own hash, checked when
    # it was verified).
    history = [json.loads(line) for line in (settings / "history.jsonl").read_text().splitlines() if line]
    entries = [e for e in history if e["device"] == device]
    check({e["asset"] for e in entries} == set(ids), f"the history covers {len(entries)} files, not every asset")
    for e in entries:
        path = unix_path(e["path"])
        rel = path.relative_to(dest) if path.is_relative_to(dest) else None
        check(rel and re.fullmatch(r"\d{4}/\d{2}/[^/]+", rel.as_posix()), f"copy outside YYYY/MM: {e['path']}")
        check(path.is_file() and path.stat().st_size == e["size"], f"copy missing or of another size: {path}")
        check(sha256(path) == e["sha256"], f"copy differs from its hash: {path}")
    leftovers = [p for p in (dest / ".quaylark-partial").rglob("*") if p.is_file()]
    check(not leftovers, f"partial files left: {leftovers}")
    print(f"rig_road: {len(ids)} assets, {len(entries)} files verified into {dest}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", metavar="PREFIX", help="run PROGRAM (a .exe) under Wine in this prefix")
    ap.add_argument("program")
    args = ap.parse_args()
    if why := in_rig():
        print(f"rig_road: skipped: {why}", file=sys.stderr)
        sys.exit(SKIP)

    if args.wine:
        made = subprocess.run([str(WINE_RUN), "--prepare", args.wine], stderr=subprocess.PIPE, text=True)
        check(made.returncode == 0, f"the Wine prefix {args.wine} was not made: {made.stderr.strip()}")
    root = pathlib.Path(tempfile.mkdtemp(prefix="qk-rig-road-"))
    dest, settings = root / "dest", root / "settings"
    dest.mkdir()
    shell = Shell(args.program, args.wine, settings, dest)
    try:
        road(shell, dest, settings)
    finally:
        code = shell.stop()
        print(f"rig_road: the shell ended with {code}; stderr: {''.join(shell.err).strip()}", file=sys.stderr)
    # The ordinary end: the shell shuts the App down and exits cleanly.
    check(code == 0, f"the shell did not end cleanly when told to: {code}")
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
