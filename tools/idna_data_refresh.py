#!/usr/bin/env python3
"""Refreshes the Unicode data of domain-to-ASCII processing in src/url/data/.

Usage: tools/idna_data_refresh.py UCD_DIR IDNA_MAPPING_TABLE

UCD_DIR is an unpacked UCD.zip of one Unicode version (UnicodeData.txt,
CompositionExclusions.txt, extracted/DerivedBidiClass.txt,
extracted/DerivedJoiningType.txt); IDNA_MAPPING_TABLE is IdnaMappingTable.txt
of the same version. The mapping table is copied as it is; of the UCD only the
few properties that the processing needs are kept, in the compact
ucd-idna.txt, so that the repository does not carry the whole database.
"""
import pathlib
import re
import shutil
import sys

MAX_CP = 0x10FFFF

BIDI_LONG = {
    "Left_To_Right": "L", "Right_To_Left": "R", "Arabic_Letter": "AL", "Arabic_Number": "AN",
    "European_Number": "EN", "European_Separator": "ES", "European_Terminator": "ET",
    "Common_Separator": "CS", "Nonspacing_Mark": "NSM", "Boundary_Neutral": "BN",
    "Other_Neutral": "ON", "Paragraph_Separator": "B", "Segment_Separator": "S",
    "White_Space": "WS", "Left_To_Right_Embedding": "LRE", "Left_To_Right_Override": "LRO",
    "Right_To_Left_Embedding": "RLE", "Right_To_Left_Override": "RLO",
    "Pop_Directional_Format": "PDF", "Left_To_Right_Isolate": "LRI",
    "Right_To_Left_Isolate": "RLI", "First_Strong_Isolate": "FSI", "Pop_Directional_Isolate": "PDI",
}
JOINING_LONG = {"Non_Joining": "U", "Join_Causing": "C", "Dual_Joining": "D", "Left_Joining": "L",
                "Right_Joining": "R", "Transparent": "T"}


def parse_range(text):
    text = text.strip()
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def derived_property(path, long_names):
    """Values of a derived property file: its @missing defaults, then its lines."""
    values = {}
    missing = []
    for line in path.read_text(encoding="utf-8").splitlines():
        m = re.match(r"#\s*@missing:\s*([0-9A-F.]+)\s*;\s*(\w+)", line)
        if m:
            missing.append((parse_range(m.group(1)), long_names.get(m.group(2), m.group(2))))
            continue
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        rng, value = (f.strip() for f in body.split(";")[:2])
        lo, hi = parse_range(rng)
        for cp in range(lo, hi + 1):
            values[cp] = long_names.get(value, value)
    out = {}
    for (lo, hi), value in missing:
        for cp in range(lo, hi + 1):
            out[cp] = value
    out.update(values)
    return out


def runs(values, default):
    """(first, last, value) runs of equal values other than the default."""
    result = []
    start = None
    current = None
    for cp in range(MAX_CP + 2):
        value = values.get(cp, default) if cp <= MAX_CP else None
        if value != current:
            if current is not None and current != default:
                result.append((start, cp - 1, current))
            start, current = cp, value
    return result


def fmt(lo, hi):
    return f"{lo:04X}" if lo == hi else f"{lo:04X}..{hi:04X}"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ucd = pathlib.Path(sys.argv[1])
    mapping_table = pathlib.Path(sys.argv[2])
    out_dir = pathlib.Path(__file__).resolve().parent.parent / "src" / "url" / "data"

    version = re.search(r"Version:\s*([0-9.]+)", mapping_table.read_text(encoding="utf-8")).group(1)
    ucd_version = re.search(r"DerivedBidiClass-([0-9.]+)\.txt",
                            (ucd / "extracted" / "DerivedBidiClass.txt").read_text(encoding="utf-8"))
    if ucd_version and ucd_version.group(1) != version:
        sys.exit(f"UCD {ucd_version.group(1)} and IdnaMappingTable {version} differ")

    ccc, marks, decomp = {}, {}, []
    range_start = None
    for line in (ucd / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
        f = line.split(";")
        cp = int(f[0], 16)
        first = cp
        if f[1].endswith(", First>"):
            range_start = cp
            continue
        if f[1].endswith(", Last>"):
            first = range_start
        for c in range(first, cp + 1):
            if f[3] != "0":
                ccc[c] = f[3]
            if f[2].startswith("M"):
                marks[c] = "M"
        if f[5] and not f[5].startswith("<"):
            decomp.append((cp, f[5]))

    exclusions = []
    for line in (ucd / "CompositionExclusions.txt").read_text(encoding="utf-8").splitlines():
        body = line.split("#", 1)[0].strip()
        if body:
            lo, hi = parse_range(body)
            exclusions.extend(range(lo, hi + 1))

    bidi = derived_property(ucd / "extracted" / "DerivedBidiClass.txt", BIDI_LONG)
    joining = derived_property(ucd / "extracted" / "DerivedJoiningType.txt", JOINING_LONG)

    lines = [
        "# ucd-idna.txt: the Unicode Character Database properties that domain-to-ASCII needs.",
        f"# Derived from the Unicode {version} data files UnicodeData.txt, CompositionExclusions.txt,",
        "# extracted/DerivedBidiClass.txt and extracted/DerivedJoiningType.txt by",
        "# tools/idna_data_refresh.py (modified from the originals: reduced to these properties).",
        "# Copyright (c) Unicode, Inc.; Unicode License V3, see LICENSE. Do not edit by hand.",
        "#",
        "# bc  RANGE VALUE   Bidi_Class (code points not listed: L)",
        "# jt  RANGE VALUE   Joining_Type (not listed: U)",
        "# ccc RANGE VALUE   Canonical_Combining_Class (not listed: 0)",
        "# gm  RANGE         General_Category Mark (Mn, Mc, Me)",
        "# dm  CP CP...      canonical decomposition mapping (one level; Hangul syllables by rule)",
        "# cx  CP            composition exclusion (singletons and non-starters are derived)",
        f"version {version}",
    ]
    lines += [f"bc {fmt(lo, hi)} {v}" for lo, hi, v in runs(bidi, "L")]
    lines += [f"jt {fmt(lo, hi)} {v}" for lo, hi, v in runs(joining, "U")]
    lines += [f"ccc {fmt(lo, hi)} {v}" for lo, hi, v in runs(ccc, None)]
    lines += [f"gm {fmt(lo, hi)}" for lo, hi, _ in runs(marks, None)]
    lines += [f"dm {cp:04X} {d}" for cp, d in decomp]
    lines += [f"cx {cp:04X}" for cp in exclusions]
    (out_dir / "ucd-idna.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    shutil.copyfile(mapping_table, out_dir / "IdnaMappingTable.txt")
    print(f"Unicode {version}: wrote {out_dir / 'ucd-idna.txt'} and {out_dir / 'IdnaMappingTable.txt'}")


if __name__ == "__main__":
    main()
