#!/usr/bin/env python3
"""Writes the application icon into a hicolor icon theme tree, one PNG per size.

Usage: desktop_icons.py OUTPUT_DIR ICON_NAME

Each size is drawn at that size (not scaled down from one picture), so small icons stay sharp.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from generate_assets import mark, png_bytes, write  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def main(argv):
    if len(argv) != 3:
        raise SystemExit("usage: desktop_icons.py OUTPUT_DIR ICON_NAME")
    out, name = argv[1], argv[2]
    for size in SIZES:
        path = os.path.join(out, "hicolor", f"{size}x{size}", "apps", name + ".png")
        write(path, png_bytes(mark(size)))


if __name__ == "__main__":
    main(sys.argv)
