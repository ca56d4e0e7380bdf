#!/usr/bin/env python3
"""The house style, checked: formatting and the naming scheme.

  scripts/lint.py [--build DIR] [--format] [--naming] [--all]

--format  clang-format (the repo's .clang-format) over every tracked C/C++ file,
          as a dry run: any difference is a finding.
--naming  clang-tidy-16 with the repo's .clang-tidy (readability-identifier-naming)
          over every translation unit of the build's compile_commands.json.
Neither flag: both. Exit status 1 when anything is found.

A full naming pass takes minutes on two cores, so a translation unit that
passed is not checked again while every input of that pass is unchanged: its
own text, each header it includes (project and system, as ninja's dependency
log lists them), its compile command, .clang-tidy, clang-tidy's version and
arguments. The record of those passes, one key (a hash of all of them) per
unit and build folder, is kept in the tree (scripts/naming-passed.txt), so a
fresh clone skips what was checked before it; git merges it as a union of
lines. A unit whose headers the build has not listed yet is always checked.
--all checks every unit.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIDY = os.environ.get("QK_CLANG_TIDY", "clang-tidy-16")
FORMAT = os.environ.get("QK_CLANG_FORMAT", "clang-format")
# clang-16 knows C++23 as gnu++2b, and libstdc++ 12 shows it std::expected only
# at the concepts level clang 16 implements without announcing it (undefined
# first, so the new value is no redefinition).
TIDY_ARGS = ["--quiet", "--extra-arg=-std=gnu++2b", "--extra-arg=-U__cpp_concepts", "--extra-arg=-D__cpp_concepts=202002L",
             "--extra-arg=-Wno-everything"]


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", "--", *patterns], cwd=ROOT, check=True, capture_output=True, text=True)
    return [f for f in out.stdout.split("\n") if f]


def check_format():
    files = tracked("*.c", "*.cpp", "*.h")
    proc = subprocess.run([FORMAT, "--dry-run", "-Werror", *files], cwd=ROOT, capture_output=True, text=True)
    if proc.returncode != 0:
        lines = proc.stderr.split("\n")
        where = sorted(set(l.split(":")[0] for l in lines if "-Wclang-format-violations" in l))
        sys.stdout.write("\n".join(lines[:30]) + "\n")
        print(f"lint: formatting differs in {', '.join(where) or 'some files'} (fix with `make format`)")
        return False
    print(f"lint: {len(files)} files formatted")
    return True


RECORD = os.path.join(ROOT, "scripts", "naming-passed.txt")
RECORD_HEADER = """\
# Translation units that passed the naming check (scripts/lint.py --naming), one
# line per unit and build folder: the hash of every input of that pass, the
# build folder's name, the unit. Written by the check; commit it with your change.
"""


def ninja_deps(build):
    """object file -> every file it was compiled from (ninja's log of the compiler's -MD output)."""
    proc = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    deps, current = {}, None
    for line in proc.stdout.split("\n"):
        if line and not line.startswith(" "):
            current = line.split(":")[0]
            # ninja marks STALE a log entry older than its object file.
            deps[current] = [] if "STALE" not in line else None
        elif line.strip() and current and deps[current] is not None:
            deps[current].append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def portable(text):
    """Paths inside the tree written from its root, so another clone's keys match."""
    return text.replace(ROOT + os.sep, "@/").replace(ROOT, "@")


class Keys:
    """A unit's key: the hash of everything its naming check reads."""

    def __init__(self):
        version = subprocess.run([TIDY, "--version"], capture_output=True, text=True).stdout
        with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
            config = f.read()
        self.base = hashlib.sha256(b"\0".join([b"naming-1", version.encode(), " ".join(TIDY_ARGS).encode(), config]))
        self.files = {}

    def file(self, path):
        if path not in self.files:
            try:
                with open(path, "rb") as f:
                    self.files[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.files[path] = "missing"
        return self.files[path]

    def unit(self, source, command, headers):
        h = self.base.copy()
        h.update(portable(command).encode())
        for path in sorted({source, *headers}):
            h.update(f"\0{portable(path)}\0{self.file(path)}".encode())
        return h.hexdigest()


def read_record():
    """{(build folder name, unit): {keys}} of the passes on record."""
    record = {}
    if os.path.exists(RECORD):
        with open(RECORD) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 3 and not line.startswith("#"):
                    record.setdefault((fields[1], fields[2]), set()).add(fields[0])
    return record


def write_record(record):
    lines = [f"{key} {build} {unit}\n" for (build, unit), keys in record.items() for key in keys]
    with open(RECORD + ".tmp", "w") as f:
        f.write(RECORD_HEADER + "".join(sorted(lines, key=lambda l: l.split()[1:] + l.split()[:1])))
    os.replace(RECORD + ".tmp", RECORD)


def check_naming(build, everything):
    db_path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(db_path):
        print(f"lint: {db_path} is missing; configure first (make configure)")
        return False
    own = set(os.path.join(ROOT, f) for f in tracked("*.cpp", "*.cc", "*.c"))
    ways = {}
    for e in json.load(open(db_path)):
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if f in own:
            ways.setdefault(f, []).append(e)
    # A file built several ways is the compile-fail check's: only its OK case
    # compiles, and clang-tidy would otherwise run every case.
    entries = {f: next((e for e in es if "-DQK_CASE_OK" in e["command"]), es[0]) for f, es in ways.items()}
    units = {f: e.get("output") or e["command"].split(" -o ")[1].split()[0] for f, e in entries.items()}
    # One entry per unit, in a database of its own beside the build's.
    lint_db = os.path.join(build, "lint")
    os.makedirs(lint_db, exist_ok=True)
    with open(os.path.join(lint_db, "compile_commands.json"), "w") as out:
        json.dump(list(entries.values()), out, indent=0)
    deps = ninja_deps(build)
    hashes = Keys()
    # A unit whose headers ninja has not listed (not built yet, or built since
    # the log was written) has no key: it is checked and not recorded.
    keys = {f: hashes.unit(f, entries[f]["command"], deps[obj]) for f, obj in units.items() if deps.get(obj) is not None}
    record = read_record()
    folder = os.path.basename(build)
    rel = {f: os.path.relpath(f, ROOT) for f in units}
    todo = sorted(f for f in units if everything or keys.get(f) not in record.get((folder, rel[f]), set()))

    def run(f):
        proc = subprocess.run([TIDY, "-p", lint_db, *TIDY_ARGS, f], cwd=ROOT, capture_output=True, text=True)
        return f, proc.returncode, proc.stdout + proc.stderr

    findings = set()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for f, code, out in pool.map(run, todo):
            lines = [l for l in out.split("\n") if "error:" in l or "warning:" in l]
            findings.update(l for l in lines if "[readability-identifier-naming" in l)
            if code == 0 and f in keys:
                record[(folder, rel[f])] = {keys[f]}
            elif code != 0:
                failed.append(f)
                if not any("[readability-identifier-naming" in l for l in lines):
                    sys.stdout.write(out)
    # This folder's lines: the current key of each unit that passed, nothing
    # for units that are gone or failed; other folders' lines stay as they are.
    for (b, unit), unit_keys in list(record.items()):
        if b != folder:
            continue
        f = os.path.join(ROOT, unit)
        if f not in units or f in failed or keys.get(f) not in unit_keys:
            del record[(b, unit)]
        else:
            record[(b, unit)] = {keys[f]}
    write_record(record)
    for line in sorted(findings):
        print(line.replace(ROOT + os.sep, ""))
    print(f"lint: naming checked in {len(todo)} of {len(units)} translation units, "
          f"{len(findings)} findings, {len(failed)} units failed")
    return not failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--format", action="store_true")
    ap.add_argument("--naming", action="store_true")
    ap.add_argument("--all", action="store_true")
    args = ap.parse_args()
    both = not args.format and not args.naming
    ok = True
    if args.format or both:
        ok = check_format() and ok
    if args.naming or both:
        ok = check_naming(os.path.abspath(args.build), args.all) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
