#!/usr/bin/env python3
"""Checks that this machine's Node.js runs the front end's tools.

  scripts/check-node.py [FRONTEND_DIR]

The range each locked package accepts is its "engines" field in
package-lock.json (Vite and Vitest ask for more than an old Node.js has, and
fail inside npm or at their first run otherwise). Packages built for another
system, processor or C library are not counted. Silent, status 0, when every range
accepts this Node.js; otherwise says which packages ask for what, and what to
install, and exits 1.
"""
import json
import os
import platform
import re
import shutil
import subprocess
import sys

def parse_partial(text):
    """'20', '20.19', '20.19.0', 'v20.x', '*' -> the numbers given (a wildcard ends them)."""
    parts = []
    for piece in text.lstrip("v=").split("-")[0].split("+")[0].split("."):
        if piece in ("", "x", "X", "*"):
            break
        parts.append(int(piece))
    return parts[:3]


def lower(parts):
    return tuple(parts + [0] * (3 - len(parts)))


def bumped(parts):
    """The first version above every version the partial matches ('20.19' -> 20.20.0)."""
    if not parts:
        return None
    return lower(parts[:-1] + [parts[-1] + 1])


def comparators(simple):
    """One comparator of a range as (low, low_inclusive, high) bounds; None bound = open."""
    m = re.fullmatch(r"(>=|<=|>|<|=|\^|~>?|)(.*)", simple)
    op, parts = m.group(1), parse_partial(m.group(2))
    if op in ("", "="):
        return lower(parts), True, bumped(parts)
    if op == ">=":
        return lower(parts), True, None
    if op == ">":
        # ">20" leaves out every 20.x.y; ">20.19.0" leaves out only itself.
        return (bumped(parts), True, None) if len(parts) < 3 else (lower(parts), False, None)
    if op == "<":
        return None, True, lower(parts)
    if op == "<=":
        return None, True, bumped(parts)
    if op.startswith("~"):
        return lower(parts), True, bumped(parts[:2] if len(parts) > 1 else parts)
    # ^: the leftmost non-zero number may not change.
    first = next((i for i, p in enumerate(parts) if p != 0), len(parts) - 1)
    return lower(parts), True, bumped(parts[: first + 1])


def satisfies(version, range_text):
    """Whether version meets an npm range ('^20.19.0 || >=22.12.0', '>= 12.0.0', '1.2 - 3')."""
    for alternative in range_text.split("||"):
        alternative = re.sub(r"(>=|<=|>|<|=|\^|~)\s+", r"\1", alternative.strip())
        hyphen = re.fullmatch(r"(\S+)\s+-\s+(\S+)", alternative)
        if hyphen:
            alternative = f">={hyphen.group(1)} <={hyphen.group(2)}"
        ok = True
        for simple in alternative.split() or ["*"]:
            low, inclusive, high = comparators(simple)
            if low is not None and (version < low or (version == low and not inclusive)):
                ok = False
            if high is not None and version >= high:
                ok = False
        if ok:
            return True
    return False


def for_this_machine(entry):
    system = {"Linux": "linux", "Darwin": "darwin", "Windows": "win32"}.get(platform.system(), "")
    arch = {"x86_64": "x64", "aarch64": "arm64", "armv7l": "arm"}.get(platform.machine(), platform.machine())

    def allowed(values, mine):
        if not values:
            return True
        if any(v == mine for v in values):
            return True
        return all(v.startswith("!") for v in values) and f"!{mine}" not in values

    libc = "glibc" if platform.libc_ver()[0] == "glibc" else "musl"
    return allowed(entry.get("os"), system) and allowed(entry.get("cpu"), arch) and allowed(entry.get("libc"), libc)


def requirements(lock_path):
    """(package name, version, range) of every locked package for this machine that names one."""
    with open(lock_path) as f:
        lock = json.load(f)
    found = []
    for path, entry in lock.get("packages", {}).items():
        node = (entry.get("engines") or {}).get("node") if isinstance(entry.get("engines"), dict) else None
        if not path or not node or not for_this_machine(entry):
            continue
        found.append((path.rsplit("node_modules/", 1)[-1], entry.get("version", "?"), node))
    return found


def lowest_accepted(ranges):
    """The lowest version every range accepts, among the versions the ranges start at."""
    starts = {lower(parse_partial(t)) for r in ranges for t in re.findall(r"[\d][\d.xX*]*", r)}
    starts |= {(major, 0, 0) for major in range(0, 40)}
    return next((v for v in sorted(starts) if all(satisfies(v, r) for r in ranges)), None)


def main():
    frontend = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "frontend")
    needs = requirements(os.path.join(frontend, "package-lock.json"))
    lowest = lowest_accepted(sorted({r for _, _, r in needs}))
    wanted = f"Node.js {'.'.join(map(str, lowest))} or a later one that every range accepts" if lowest else "Node.js"
    how = ("Debian 12's own nodejs is 18, too old for them: install a current long-term release of Node.js, "
           "e.g. NodeSource's nodejs package (https://github.com/nodesource/distributions), which brings npm, "
           "then run this again.")

    node = shutil.which("node")
    if not node:
        print(f"deps: Node.js is not installed; the front end's tools need {wanted}.\ndeps: {how}", file=sys.stderr)
        return 1
    shown = subprocess.run([node, "--version"], capture_output=True, text=True).stdout.strip()
    version = lower(parse_partial(shown))
    failing = [f"{name} {ver} needs {r}" for name, ver, r in needs if not satisfies(version, r)]
    if failing:
        print(f"deps: Node.js {shown} ({node}) is too old for the front end's tools: {'; '.join(failing)}.\n"
              f"deps: they need {wanted}. {how}", file=sys.stderr)
        return 1
    if not shutil.which("npm"):
        print(f"deps: Node.js {shown} ({node}) has no npm beside it.\ndeps: {how}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
