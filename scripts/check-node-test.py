#!/usr/bin/env python3
"""scripts/check-node.py: npm's ranges as the lock file writes them, and what
it says about a stand-in node of a given version.

  scripts/check-node-test.py     exit status 0 when every case holds
"""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-node.py")
spec = importlib.util.spec_from_file_location("check_node", SCRIPT)
check_node = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_node)


class Ranges(unittest.TestCase):
    def test_versions_against_ranges(self):
        cases = [
            # version, range, accepted
            ("18.19.0", "^20.19.0 || >=22.12.0", False),
            ("20.18.9", "^20.19.0 || >=22.12.0", False),
            ("20.19.0", "^20.19.0 || >=22.12.0", True),
            ("22.11.0", "^20.19.0 || >=22.12.0", False),
            ("23.1.0", "^20.0.0 || ^22.0.0 || >=24.0.0", False),
            ("24.0.0", "^20.0.0 || ^22.0.0 || >=24.0.0", True),
            ("12.0.0", ">= 12.0.0", True),
            ("11.9.9", ">= 12.0.0", False),
            ("13.0.0", "^10 || ^12 || >=14", False),
            ("13.7.0", "^10 || ^12 || ^13.7 || ^14 || >=15.0.1", True),
            ("15.0.0", "^10 || ^12 || ^13.7 || ^14 || >=15.0.1", False),
            ("0.2.5", "^0.2.3", True),
            ("0.3.0", "^0.2.3", False),
            ("20.1.5", "~20.1", True),
            ("20.2.0", "~20.1", False),
            ("1.4.9", "1.2 - 1.4", True),
            ("1.5.0", "1.2 - 1.4", False),
            ("4.9.9", ">4", False),
            ("5.0.0", ">4", True),
            ("21.0.0", ">=20 <21", False),
            ("20.99.0", ">=20 <21", True),
            ("1.0.0", "*", True),
        ]
        for version, range_text, accepted in cases:
            with self.subTest(version=version, range=range_text):
                parsed = tuple(int(p) for p in version.split("."))
                self.assertEqual(check_node.satisfies(parsed, range_text), accepted)


class StandInNode(unittest.TestCase):
    """The script run against a lock file and a node that says its version."""

    LOCK = {
        "lockfileVersion": 3,
        "packages": {
            "": {"name": "frontend"},
            "node_modules/vite": {"version": "8.4.4", "engines": {"node": "^20.19.0 || >=22.12.0"}},
            "node_modules/vitest": {"version": "4.1.12", "engines": {"node": "^20.0.0 || ^22.0.0 || >=24.0.0"}},
            "node_modules/chai": {"version": "6.3.0", "engines": {"node": ">=18"}},
            # Built for another system or processor: never installed here.
            "node_modules/fsevents": {"version": "2.3.3", "os": ["darwin"], "engines": {"node": ">=99"}},
            "node_modules/@x/binding-wasm32-wasi": {"version": "1.0.0", "cpu": ["wasm32"],
                                                    "engines": {"node": ">=99"}},
        },
    }

    def run_with(self, node_version, npm=True):
        with tempfile.TemporaryDirectory() as tmp:
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            tools = {"node": node_version, "npm": "10.0.0" if npm else None}
            for tool, version in tools.items():
                if version is None:
                    continue
                path = os.path.join(bin_dir, tool)
                with open(path, "w") as f:
                    f.write(f"#!/bin/sh\necho v{version}\n")
                os.chmod(path, 0o755)
            with open(os.path.join(tmp, "package-lock.json"), "w") as f:
                json.dump(self.LOCK, f)
            env = dict(os.environ, PATH=bin_dir)
            proc = subprocess.run([sys.executable, SCRIPT, tmp], env=env, capture_output=True, text=True)
            return proc.returncode, proc.stderr

    def test_versions(self):
        cases = [
            # node version, status, said, not said
            ("18.19.0", 1, ["too old", "vite 8.4.4 needs ^20.19.0 || >=22.12.0", "vitest", "Debian 12", "20.19.0"],
             ["chai", "fsevents", "wasm32"]),
            ("20.19.0", 0, [], ["deps:"]),
            ("22.11.0", 1, ["vite 8.4.4 needs"], ["vitest"]),
            ("23.1.0", 1, ["vitest 4.1.12 needs"], ["vite 8.4.4"]),
            ("24.1.0", 0, [], ["deps:"]),
        ]
        for version, status, said, not_said in cases:
            with self.subTest(node=version):
                code, err = self.run_with(version)
                self.assertEqual(code, status, err)
                for text in said:
                    self.assertIn(text, err)
                for text in not_said:
                    self.assertNotIn(text, err)

    def test_missing_node_or_npm(self):
        code, err = self.run_with(None)
        self.assertEqual(code, 1)
        self.assertIn("Node.js is not installed", err)
        self.assertIn("20.19.0", err)
        code, err = self.run_with("22.12.0", npm=False)
        self.assertEqual(code, 1)
        self.assertIn("no npm", err)


if __name__ == "__main__":
    unittest.main()
