#!/usr/bin/env python3
"""Draws the product icons (brand colour #df4d44) into icons/.

Run from the repository root: python3 tools/make_icons.py
Needs ImageMagick's `convert`. The results are committed; the build only
embeds them, it does not run this script.
"""
import os
import struct
import subprocess
import sys
import tempfile

BRAND = "#df4d44"
OUT = "icons"


def draw_master(path, size=1024):
    # A rounded square in the brand colour with a white clock face:
    # a ring, two hands and a small hub.
    s = size
    c = s / 2
    ring = s * 0.30
    subprocess.run([
        "convert", "-size", f"{s}x{s}", "xc:none",
        "-fill", BRAND, "-draw", f"roundrectangle {s*0.04},{s*0.04} {s*0.96},{s*0.96} {s*0.22},{s*0.22}",
        "-fill", "none", "-stroke", "white", "-strokewidth", str(s * 0.075),
        "-draw", f"circle {c},{c} {c + ring},{c}",
        "-stroke", "white", "-strokewidth", str(s * 0.07),
        "-draw", f"line {c},{c} {c},{c - ring * 0.70}",
        "-draw", f"line {c},{c} {c + ring * 0.52},{c + ring * 0.30}",
        "-stroke", "none", "-fill", "white",
        "-draw", f"circle {c},{c} {c + s * 0.055},{c}",
        "PNG32:" + path,
    ], check=True)


def resize(master, size, path):
    subprocess.run(["convert", master, "-filter", "Lanczos", "-resize", f"{size}x{size}",
                    "-strip", "PNG32:" + path], check=True)


def write_icns(pngs, path):
    # ICNS: "icns" + total length, then (type, length, PNG data) entries.
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09", 1024: b"ic10"}
    body = b""
    for size, png in sorted(pngs.items()):
        with open(png, "rb") as f:
            data = f.read()
        body += kinds[size] + struct.pack(">I", len(data) + 8) + data
    with open(path, "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(body) + 8) + body)


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        master = os.path.join(tmp, "master.png")
        draw_master(master)
        sizes = {}
        for size in (16, 24, 32, 48, 64, 128, 256, 512, 1024):
            p = os.path.join(tmp, f"{size}.png")
            resize(master, size, p)
            sizes[size] = p
        resize(master, 32, os.path.join(OUT, "32x32.png"))
        resize(master, 128, os.path.join(OUT, "128x128.png"))
        resize(master, 256, os.path.join(OUT, "128x128@2x.png"))
        write_icns({k: sizes[k] for k in (16, 32, 64, 128, 256, 512, 1024)}, os.path.join(OUT, "icon.icns"))
        subprocess.run(["convert"] + [sizes[k] for k in (16, 24, 32, 48, 64, 256)] +
                       [os.path.join(OUT, "icon.ico")], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
