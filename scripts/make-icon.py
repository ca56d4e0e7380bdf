#!/usr/bin/env python3
"""Draws the Windows icon (src/shell/windows/quaylark.ico) from the logo.

    scripts/make-icon.py

Each size is rendered by rsvg-convert (Debian's librsvg2-bin) and stored in the
.ico as PNG, which Windows reads since Vista. Run it again after the logo
changes; the icon is kept in the repository so the build needs no renderer.
"""
import pathlib
import struct
import subprocess
import sys

SIZES = (16, 24, 32, 48, 64, 256)
here = pathlib.Path(__file__).resolve().parent.parent / "src" / "shell" / "windows"


def render(size: int) -> bytes:
    return subprocess.run(
        ["rsvg-convert", "--width", str(size), "--height", str(size), str(here / "logo.svg")],
        check=True, capture_output=True).stdout


def main() -> int:
    images = [(s, render(s)) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, png in images:
        # A dimension of 256 is written as 0.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset)
        blobs += png
        offset += len(png)
    (here / "quaylark.ico").write_bytes(header + entries + blobs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
