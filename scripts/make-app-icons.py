#!/usr/bin/env python3
"""Draws the front end's app icons (192 and 512 pixels, PNG) from the same
picture as the tray icon (make-icon.py), so the installed app looks like
the program. The PNG files are kept in htdocs/, which is served as it is;
run this again after a change to the picture.
Usage: make-app-icons.py [FOLDER] (default: htdocs beside this script)"""
import importlib.util
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
_found = importlib.util.spec_from_file_location("make_icon", HERE / "make-icon.py")
make_icon = importlib.util.module_from_spec(_found)
_found.loader.exec_module(make_icon)


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent / "htdocs"
    for size in (192, 512):
        (folder / ("app-icon-%d.png" % size)).write_bytes(make_icon.png(size))


if __name__ == "__main__":
    main()
