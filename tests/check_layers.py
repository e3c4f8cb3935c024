#!/usr/bin/env python3
"""Keeps the program's layers in order.

Each folder of src/ belongs to a layer and may include headers of its own layer
and the layers below it, never above:
  0 base   1 url   2 manifest   3 shell (its interface and facilities)
  4 the product modules: app, policy, bridge, downloads, updates
  5 lib (the run step)   6 main.cpp
The GTK backend (src/shell/gtk/) stands beside the shell's interface: it may
include layers 0-3 except the application-facing API and the core behind it
(BACKEND_FORBIDDEN), and nothing outside it includes it. Toolkit headers (GTK,
GDK, WebKit, JavaScriptCore, GLib, libsoup) are included only there, and in the
benchmarks' engine-only anchors (ENGINE_ONLY below). The platform's HTTP client
(src/shell/soup/) stands beside it under the same rules, with GLib and libsoup
headers but none of the display toolkit's (GTK, GDK, WebKit, JavaScriptCore).

Usage: check_layers.py <source root> | --self-test
"""
import re
import sys
from pathlib import Path

GTK = "gtk"
SOUP = "soup"
LAYERS = {
    "base": 0, "url": 1, "manifest": 2, "shell": 3, "shell/facilities": 3,
    "app": 4, "policy": 4, "bridge": 4, "downloads": 4, "updates": 4,
    "lib": 5, ".": 6,
}
OWN_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
TOOLKIT_INCLUDE = re.compile(
    r'^\s*#\s*include\s*[<"](gtk/|gdk/|gdk-pixbuf/|webkit2?/|webkit/|jsc/|glib|gio/|glib-object|libsoup)', re.M)
DISPLAY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](gtk/|gdk/|gdk-pixbuf/|webkit2?/|webkit/|jsc/)', re.M)
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp")
# Headers of layer 3 that the backend does not include: it reports to the core
# through the platform interface with plain labels, and the core makes the
# application's handles.
BACKEND_FORBIDDEN = ("shell/app.hpp", "shell/app_core.hpp")
# Bare engine programs that the benchmarks measure the program against.
ENGINE_ONLY = ("src/shell/gtk/", "bench/minimal_webkit/", "bench/bridge/bare_handler.cpp")
# GLib and libsoup without the display toolkit.
NETWORK_ONLY = ("src/shell/soup/",)


def layer(folder: str):
    if folder == "shell/gtk" or folder.startswith("shell/gtk/"):
        return GTK
    if folder == "shell/soup" or folder.startswith("shell/soup/"):
        return SOUP
    return LAYERS.get(folder)


def allowed(own, theirs) -> bool:
    if theirs is None:
        return False
    if theirs in (GTK, SOUP):
        return own == theirs
    if own in (GTK, SOUP):
        return theirs <= 3
    return theirs <= own


def main(root: Path) -> int:
    problems = []
    src = root / "src"
    for file in sorted(p for p in src.rglob("*") if p.suffix in SOURCES):
        rel = file.relative_to(src)
        folder = rel.parent.as_posix()
        own = layer(folder)
        if own is None:
            problems.append(f"src/{rel}: folder {folder} belongs to no layer (add it to {Path(__file__).name})")
            continue
        for inc in OWN_INCLUDE.findall(file.read_text(errors="replace")):
            if not (src / inc).exists():
                continue  # a generated header, or a system one in quotes
            theirs = layer(Path(inc).parent.as_posix())
            if not allowed(own, theirs):
                problems.append(f"src/{rel} includes {inc}: layer {theirs} is not below layer {own}")
            elif own in (GTK, SOUP) and inc in BACKEND_FORBIDDEN:
                problems.append(f"src/{rel} includes {inc}: the backend reaches the core only through "
                                "shell/platform.hpp")
    for top in ("src", "tests", "bench", "fuzz"):
        for file in sorted(p for p in (root / top).rglob("*") if p.suffix in SOURCES):
            rel = file.relative_to(root).as_posix()
            if rel.startswith(ENGINE_ONLY):
                continue
            text = file.read_text(errors="replace")
            if rel.startswith(NETWORK_ONLY):
                if DISPLAY_INCLUDE.search(text):
                    problems.append(f"{rel}: includes a display toolkit header outside src/shell/gtk/")
                continue
            if TOOLKIT_INCLUDE.search(text):
                problems.append(f"{rel}: includes a toolkit header outside src/shell/gtk/ and src/shell/soup/")
    for p in problems:
        print(p)
    if not problems:
        print("layers in order; toolkit headers only in src/shell/gtk/ (GLib and libsoup also in src/shell/soup/)")
    return 1 if problems else 0


def self_test() -> int:
    """The check itself finds each kind of fault in a small tree."""
    import contextlib
    import io
    import tempfile
    files = {
        "src/base/a.cpp": '#include "app/x.hpp"\n',     # a lower layer reaching up
        "src/app/x.hpp": "",
        "src/app/y.cpp": '#include "shell/gtk/g.hpp"\n',  # the backend from outside
        "src/shell/gtk/g.hpp": "#include <gtk/gtk.h>\n",  # allowed
        "src/shell/s.cpp": '#include "base/b.hpp"\n',     # allowed
        "src/shell/app.hpp": "",
        "src/shell/gtk/h.cpp": '#include "shell/app.hpp"\n',  # the application's API in the backend
        "src/base/b.hpp": "",
        "src/extra/z.cpp": "",                               # a folder of no layer
        "src/shell/soup/n.cpp": '#include <libsoup/soup.h>\n#include "base/b.hpp"\n',  # allowed
        "src/shell/soup/n.hpp": "",
        "src/shell/soup/w.cpp": "#include <webkit2/webkit2.h>\n",  # the display toolkit in the client
        "src/policy/p.cpp": '#include "shell/soup/n.hpp"\n',  # the client from outside
        "tests/t.cpp": "#include <webkit2/webkit2.h>\n",   # a toolkit header outside
    }
    expected = [
        "src/app/y.cpp includes shell/gtk/g.hpp",
        "src/base/a.cpp includes app/x.hpp",
        "src/extra/z.cpp: folder extra belongs to no layer",
        "src/policy/p.cpp includes shell/soup/n.hpp",
        "src/shell/gtk/h.cpp includes shell/app.hpp",
        "src/shell/soup/w.cpp: includes a display toolkit header",
        "tests/t.cpp: includes a toolkit header",
    ]
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for top in ("bench", "fuzz"):
            (root / top).mkdir()
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = main(root)
    lines = out.getvalue().splitlines()
    if status != 1 or len(lines) != len(expected) or not all(
            line.startswith(want) for line, want in zip(lines, expected)):
        print("the layer check missed or misreported a fault:", *lines, sep="\n")
        return 1
    print("the layer check reports each fault")
    return 0


if __name__ == "__main__":
    sys.exit(self_test() if sys.argv[1] == "--self-test" else main(Path(sys.argv[1])))
