#!/usr/bin/env python3
"""scripts/lint.py's record of naming passes, on a tree of two units built
with CMake and Ninja and a stand-in clang-tidy that logs which units it was
given (and fails the ones whose text holds BAD_NAME).

  scripts/lint-test.py     exit status 0 when every case holds
"""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

FILES = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(t CXX)\n"
                      "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\nadd_library(t STATIC a.cpp b.cpp)\n",
    ".clang-tidy": "Checks: '-*,readability-identifier-naming'\n",
    "a.h": "int A();\n",
    "b.h": "int B();\n",
    "a.cpp": '#include "a.h"\nint A() { return 1; }\n',
    "b.cpp": '#include "b.h"\n#include <vector>\nint B() { return 2; }\n',
}

TIDY = """#!/bin/sh
if [ "$1" = --version ]; then echo "stand-in tidy $(cat "$QK_TEST_TIDY_VERSION")"; exit 0; fi
for unit; do :; done
echo "$unit" >>"$QK_TEST_TIDY_LOG"
if grep -q BAD_NAME "$unit"; then echo "$unit:1:1: error: bad [readability-identifier-naming]"; exit 1; fi
"""


def run(*cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class NamingRecord(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qk-lint-test.")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.tree = self.make_tree(os.path.join(self.tmp, "tree"))
        tidy = os.path.join(self.tmp, "tidy")
        with open(tidy, "w") as f:
            f.write(TIDY)
        os.chmod(tidy, 0o755)
        self.log = os.path.join(self.tmp, "tidy.log")
        self.version = os.path.join(self.tmp, "tidy.version")
        with open(self.version, "w") as f:
            f.write("1\n")
        self.env = dict(os.environ, QK_CLANG_TIDY=tidy, QK_TEST_TIDY_LOG=self.log, QK_TEST_TIDY_VERSION=self.version)

    def make_tree(self, tree):
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(HERE, "lint.py"), os.path.join(tree, "scripts", "lint.py"))
        for name, text in FILES.items():
            self.write(tree, name, text)
        run("git", "init", "-q", cwd=tree)
        run("git", "add", ".", cwd=tree)
        self.build(tree)
        return tree

    def build(self, tree):
        run("cmake", "-S", ".", "-B", "build/default", "-G", "Ninja", cwd=tree)
        run("cmake", "--build", "build/default", cwd=tree)

    @staticmethod
    def write(tree, name, text):
        with open(os.path.join(tree, name), "w") as f:
            f.write(text)

    def lint(self, tree=None):
        """(exit status, the units the stand-in was given)."""
        tree = tree or self.tree
        if os.path.exists(self.log):
            os.remove(self.log)
        proc = subprocess.run(["python3", "scripts/lint.py", "--naming", "--build", "build/default"], cwd=tree,
                              env=self.env, capture_output=True, text=True)
        checked = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                checked = sorted(os.path.relpath(l.strip(), tree) for l in f if l.strip())
        return proc.returncode, checked

    def test_only_what_changed_is_checked_again(self):
        self.assertEqual(self.lint(), (0, ["a.cpp", "b.cpp"]))
        self.assertEqual(self.lint(), (0, []))
        # A header's text, the unit's own text, the configuration: each
        # brings back what reads it.
        self.write(self.tree, "a.h", "int A();\nint A2();\n")
        self.build(self.tree)
        self.assertEqual(self.lint(), (0, ["a.cpp"]))
        self.write(self.tree, "b.cpp", FILES["b.cpp"] + "int B2() { return 3; }\n")
        self.build(self.tree)
        self.assertEqual(self.lint(), (0, ["b.cpp"]))
        self.write(self.tree, ".clang-tidy", FILES[".clang-tidy"] + "WarningsAsErrors: '*'\n")
        self.assertEqual(self.lint(), (0, ["a.cpp", "b.cpp"]))
        with open(self.version, "w") as f:
            f.write("2\n")
        self.assertEqual(self.lint(), (0, ["a.cpp", "b.cpp"]))
        self.assertEqual(self.lint(), (0, []))

    def test_a_unit_that_fails_stays_unrecorded(self):
        self.write(self.tree, "b.cpp", FILES["b.cpp"] + "// BAD_NAME\n")
        self.build(self.tree)
        self.assertEqual(self.lint(), (1, ["a.cpp", "b.cpp"]))
        self.assertEqual(self.lint(), (1, ["b.cpp"]))

    def test_a_fresh_clone_elsewhere_keeps_the_record(self):
        self.assertEqual(self.lint(), (0, ["a.cpp", "b.cpp"]))
        clone = os.path.join(self.tmp, "elsewhere", "clone")
        shutil.copytree(self.tree, clone, ignore=shutil.ignore_patterns("build"))
        self.build(clone)
        self.assertEqual(self.lint(clone), (0, []))
        # Without the record, the clone checks everything.
        os.remove(os.path.join(clone, "scripts", "naming-passed.txt"))
        self.assertEqual(self.lint(clone), (0, ["a.cpp", "b.cpp"]))

    def test_a_unit_the_build_has_not_listed_is_checked_and_not_recorded(self):
        os.remove(os.path.join(self.tree, "build", "default", ".ninja_deps"))
        self.assertEqual(self.lint(), (0, ["a.cpp", "b.cpp"]))
        self.assertEqual(self.lint(), (0, ["a.cpp", "b.cpp"]))


if __name__ == "__main__":
    unittest.main()
