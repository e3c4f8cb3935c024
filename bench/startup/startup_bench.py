#!/usr/bin/env python3
"""Start-up benchmark: brenvolta beside a minimal GTK + WebKitGTK program.

For each program and run it measures
  - the wall time from process start until the content webview has finished
    loading a page served on a loopback address (the page reports its load
    event to the server), and
  - the summed RSS and PSS of the program's process tree at that moment (UI,
    network and web processes, from /proc/<pid>/smaps_rollup).
The minimal program runs twice: with the engine's defaults, and with the
rendering choices brenvolta makes for itself on this machine (without a GPU:
GDK_GL=disable, and off Wayland WEBKIT_DISABLE_DMABUF_RENDERER=1, and no GPU
compositing in either view), the like-for-like yardstick.
The programs load the same two pages: the title bar (brenvolta from its
built-in pages, the minimal program from the loopback server) and the content
page. Runs alternate between the programs; a warm-up run of each is dropped.
With --subresources N the content page also holds N images from its own
server, so the figure includes what the program adds to each request.
Each run gets a fresh HOME and XDG folders. Without a DISPLAY (or with
--own-display) an Xvfb server is started for the run.

This reports figures; it asserts nothing.
"""

import argparse
import http.server
import os
import shutil
import signal
import socketserver
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

CONTENT_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>content</title></head>
<body><h1>Inhalt</h1><p>Start-up benchmark page.</p>@SUBRESOURCES@
<script>
addEventListener('load', function () {
  fetch('/loaded' + location.search).catch(function () {});
});
</script></body></html>"""


GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
       b"\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


class LoadServer:
    """Serves the pages and records when each run's content page finished loading."""

    def __init__(self, titlebar_html: bytes, subresources: int = 0):
        self.loaded: dict[str, float] = {}
        # Images of the page's own, each a request of its own: the load
        # event waits for all of them.
        content = CONTENT_PAGE.replace("@SUBRESOURCES@", "".join(
            f'<img src="/sub/{k}.gif" width="1" height="1">' for k in range(subresources))).encode()
        self.cond = threading.Condition()
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                now = time.monotonic()
                parts = urlsplit(self.path)
                if parts.path == "/loaded":
                    run = parse_qs(parts.query).get("run", [""])[0]
                    with outer.cond:
                        outer.loaded.setdefault(run, now)
                        outer.cond.notify_all()
                    body, ctype = b"", "text/plain"
                elif parts.path == "/titlebar.html":
                    body, ctype = titlebar_html, "text/html; charset=utf-8"
                elif parts.path.startswith("/sub/"):
                    body, ctype = GIF, "image/gif"
                else:
                    body, ctype = content, "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = S(("127.0.0.1", 0), H)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_loaded(self, run: str, timeout: float) -> float:
        end = time.monotonic() + timeout
        with self.cond:
            while run not in self.loaded:
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"run {run}: the content page did not finish loading")
                self.cond.wait(left)
            return self.loaded[run]

    def stop(self):
        self.server.shutdown()


def process_tree(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                for line in f:
                    if line.startswith("PPid:"):
                        children.setdefault(int(line.split()[1]), []).append(int(entry))
                        break
        except OSError:
            continue
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def process_kind(pid: int) -> str:
    """The UI process, or the engine's helper it is (network, web)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return "gone"
    return {"WebKitNetworkPr": "network", "WebKitWebProces": "web"}.get(name, "ui")


def pss_by_kind(pids: list[int]) -> dict[str, int]:
    kinds: dict[str, int] = {}
    for pid in pids:
        kind = process_kind(pid)
        kinds[kind] = kinds.get(kind, 0) + memory_kib([pid])[1]
    return kinds


def memory_kib(pids: list[int]) -> tuple[int, int]:
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


def isolated_env(root: Path, display: str) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("BRENVOLTA_", "XDG_"))}
    home = root / "home"
    folders = {"XDG_CONFIG_HOME": home / ".config", "XDG_DATA_HOME": home / ".local/share",
               "XDG_CACHE_HOME": home / ".cache", "XDG_RUNTIME_DIR": root / "runtime", "TMPDIR": root / "tmp"}
    for p in [home, *folders.values()]:
        p.mkdir(parents=True, exist_ok=True)
    os.chmod(root / "runtime", 0o700)
    env.update({k: str(v) for k, v in folders.items()})
    env.update({"HOME": str(home), "DISPLAY": display, "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1"})
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def measure(cmd: list[str], extra_env: dict, server: LoadServer, run: str, display: str) -> tuple[float, int, int, int]:
    root = Path(tempfile.mkdtemp(prefix="bv-bench-"))
    env = isolated_env(root, display)
    env.update(extra_env)
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        loaded = server.wait_loaded(run, 60)
        pids = process_tree(proc.pid)
        rss, pss = memory_kib(pids)
        BREAKDOWN.setdefault(run.rsplit("-", 1)[0], []).append(pss_by_kind(pids))
        return loaded - start, rss, pss, len(pids)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)


# PSS (KiB) by process kind of each measured run, per program.
BREAKDOWN: dict[str, list[dict[str, int]]] = {}


def start_xvfb() -> tuple[subprocess.Popen, str]:
    for n in range(150, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            break
    else:
        raise RuntimeError("no free display number")
    proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return proc, f":{n}"
        time.sleep(0.1)
    proc.kill()
    raise RuntimeError("Xvfb did not start")


def renderer() -> str:
    """What the program decides about GPU compositing on this machine (the
    same rule as the GTK backend: software GL when no GPU render node can be
    opened, or LIBGL_ALWAYS_SOFTWARE is set)."""
    forced = os.environ.get("LIBGL_ALWAYS_SOFTWARE", "")
    if forced not in ("", "0"):
        return "software GL (LIBGL_ALWAYS_SOFTWARE): webviews without GPU compositing"
    try:
        nodes = [n for n in os.listdir("/dev/dri") if n.startswith("renderD")]
    except OSError:
        nodes = []
    for n in nodes:
        driver = os.path.basename(os.path.realpath(f"/sys/class/drm/{n}/device/driver"))
        if os.access(f"/dev/dri/{n}", os.R_OK | os.W_OK) and driver != "vgem":
            return f"hardware GL (/dev/dri/{n}, {driver}): the engine's default compositing"
    return "software GL (no GPU render node): webviews without GPU compositing"


def like_for_like_choices() -> tuple[list[str], dict]:
    """The minimal program's arguments and environment for brenvolta's own
    rendering choices on this machine (src/shell/gtk/software_gl.cpp)."""
    if renderer().startswith("hardware"):
        return [], {}
    env = {"GDK_GL": "disable"}
    backend = os.environ.get("GDK_BACKEND", "")
    socket = os.environ.get("WAYLAND_DISPLAY", "")
    first = backend.split(",")[0]
    wayland = first == "wayland" or (first in ("", "*") and bool(socket))
    if not wayland:
        env.update({"WEBKIT_DISABLE_DMABUF_RENDERER": "1"})
    return ["--no-gpu-compositing"], env


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the brenvolta executable")
    ap.add_argument("--minimal", required=True, help="the minimal WebKitGTK program")
    ap.add_argument("--titlebar", required=True, help="web/titlebar.html, served to the minimal program")
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--own-display", action="store_true", help="start an Xvfb even when DISPLAY is set")
    ap.add_argument("--subresources", type=int, default=0, help="images of its own on the content page")
    args = ap.parse_args()

    xvfb = None
    display = os.environ.get("DISPLAY", "")
    if args.own_display or not display:
        xvfb, display = start_xvfb()
    like_args, like_env = like_for_like_choices()
    print(f"renderer: {renderer()}; like-for-like: {' '.join(like_args) or '(defaults)'} "
          f"{' '.join(f'{k}={v}' for k, v in like_env.items())}", flush=True)
    server = LoadServer(Path(args.titlebar).read_bytes(), args.subresources)
    base = f"http://127.0.0.1:{server.port}"
    programs = {
        "brenvolta": lambda run: ([args.program], {"BRENVOLTA_APP_URL": f"{base}/?run={run}"}),
        "like": lambda run: ([args.minimal, *like_args, f"{base}/titlebar.html", f"{base}/?run={run}"], like_env),
        "minimal": lambda run: ([args.minimal, f"{base}/titlebar.html", f"{base}/?run={run}"], {}),
    }
    results: dict[str, list[tuple[float, int, int, int]]] = {name: [] for name in programs}
    try:
        for i in range(args.runs + 1):  # run 0 warms up
            for name, make in programs.items():
                run = f"{name}-{i}"
                cmd, env = make(run)
                r = measure(cmd, env, server, run, display)
                if i > 0:
                    results[name].append(r)
                print(f"{'warm-up' if i == 0 else f'run {i}':>8} {name:<10} {r[0] * 1000:7.0f} ms  "
                      f"RSS {r[1] / 1024:6.0f} MiB  PSS {r[2] / 1024:6.0f} MiB  ({r[3]} processes)", flush=True)
    finally:
        server.stop()
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)

    med = {name: tuple(statistics.median(r[k] for r in rs) for k in range(3)) for name, rs in results.items()}
    print()
    print(f"{'median':<12}{'time':>10}{'RSS':>12}{'PSS':>12}")
    for name, (t, rss, pss) in med.items():
        print(f"{name:<12}{t * 1000:>8.0f}ms{rss / 1024:>9.0f}MiB{pss / 1024:>9.0f}MiB")
    print()
    print("median PSS by process (MiB):  " + "  ".join(f"{k:>8}" for k in ("ui", "network", "web")))
    for name, rows in BREAKDOWN.items():
        rows = rows[1:]  # without the warm-up
        if rows:
            cells = [statistics.median(r.get(k, 0) for r in rows) / 1024 for k in ("ui", "network", "web")]
            print(f"{name:<30}" + "  ".join(f"{c:>8.1f}" for c in cells))
    (t1, r1, p1) = med["brenvolta"]
    for anchor, label in (("like", "like-for-like"), ("minimal", "engine default")):
        (t0, r0, p0) = med[anchor]
        print(f"{'ratio':<12}{t1 / t0:>10.2f}{r1 / r0:>12.2f}{p1 / p0:>12.2f}   (brenvolta / minimal, {label})")
    (t0, _, p0) = med["like"]
    print(f"goal against the like-for-like anchor: time <= 1.05 ({'met' if t1 <= 1.05 * t0 else 'not met'}), "
          f"PSS <= 1.02 ({'met' if p1 <= 1.02 * p0 else 'not met'})")


if __name__ == "__main__":
    main()
