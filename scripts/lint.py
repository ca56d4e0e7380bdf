#!/usr/bin/env python3
"""The house style, checked: formatting and the naming scheme.

  scripts/lint.py [--build DIR] [--format] [--naming] [--all]

--format  clang-format (the repo's .clang-format) over every tracked C/C++ file,
          as a dry run: any difference is a finding.
--naming  clang-tidy-16 with the repo's .clang-tidy (readability-identifier-naming)
          over every translation unit of the build's compile_commands.json.
Neither flag: both. Exit status 1 when anything is found.

A full naming pass takes minutes on two cores, so a translation unit is only
checked again when its own text, its compile command, a project header it
includes (from ninja's dependency log) or .clang-tidy changed since it last
passed; --all checks every one. The record of passed units lives in the build folder (lint-passed.json).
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


def ninja_deps(build):
    """object file -> the project headers it was compiled with."""
    proc = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    deps, current = {}, None
    for line in proc.stdout.split("\n"):
        if line and not line.startswith(" "):
            current = line.split(":")[0]
            deps[current] = []
        elif line.strip() and current:
            path = os.path.normpath(os.path.join(build, line.strip()))
            if path.startswith(ROOT + os.sep) and not path.startswith(os.path.abspath(build) + os.sep):
                deps[current].append(path)
    return deps


def digest(paths):
    h = hashlib.sha256()
    for p in sorted(set(paths)):
        h.update(p.encode())
        try:
            with open(p, "rb") as f:
                h.update(f.read())
        except OSError:
            h.update(b"missing")
    return h.hexdigest()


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
    config = os.path.join(ROOT, ".clang-tidy")
    record_path = os.path.join(build, "lint-passed.json")
    passed = {} if everything or not os.path.exists(record_path) else json.load(open(record_path))
    keys = {f: digest([f, config, *deps.get(obj, [])]) + hashlib.sha256(entries[f]["command"].encode()).hexdigest()[:16]
            for f, obj in units.items()}
    todo = sorted(f for f in units if passed.get(f) != keys[f])

    def run(f):
        proc = subprocess.run([TIDY, "-p", lint_db, *TIDY_ARGS, f], cwd=ROOT, capture_output=True, text=True)
        return f, proc.returncode, proc.stdout + proc.stderr

    findings = set()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for f, code, out in pool.map(run, todo):
            lines = [l for l in out.split("\n") if "error:" in l or "warning:" in l]
            findings.update(l for l in lines if "[readability-identifier-naming" in l)
            if code == 0:
                passed[f] = keys[f]
            else:
                failed.append(f)
                passed.pop(f, None)
                if not any("[readability-identifier-naming" in l for l in lines):
                    sys.stdout.write(out)
    with open(record_path, "w") as out:
        json.dump(passed, out, indent=0, sort_keys=True)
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
