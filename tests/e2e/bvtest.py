"""Shared helpers of the end-to-end tests.

Each test gets its own home, XDG folders and runtime folder (`Sandbox`), starts
the real program with `Program`, and observes it through its output lines,
files on disk, X windows (xdotool/wmctrl) and loopback servers (`HttpServer`).
Waits poll for what can be observed, with generous deadlines; nothing sleeps a
fixed time to let the program "settle".

Environment (set by tests/e2e/CMakeLists.txt):
  BV_E2E_BIN        the brenvolta-e2e executable
  BV_E2E_STATE_DIR  the display fixture's folder (holds the file "display")
  BV_E2E_BUILD_DIR  the build folder (test keys in e2e-keys/)
  BV_SOURCE_DIR     the source tree
"""

from __future__ import annotations

import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path
from typing import Callable, Optional

BIN = os.environ.get("BV_E2E_BIN", "")
STATE_DIR = Path(os.environ.get("BV_E2E_STATE_DIR", "/nonexistent"))
BUILD_DIR = Path(os.environ.get("BV_E2E_BUILD_DIR", "."))
SOURCE_DIR = Path(os.environ.get("BV_SOURCE_DIR", "."))

# The e2e build variant's origins (cmake/BuildConfig.cmake).
WEB_APP_HOST, WEB_APP_PORT = "127.0.0.1", 47810
WEB_APP_ORIGIN = f"http://{WEB_APP_HOST}:{WEB_APP_PORT}"
API_HOST, API_PORT = "127.0.0.3", 47811
API_ORIGIN = f"https://{API_HOST}:{API_PORT}"
UPDATE_HOST, UPDATE_PORT = "127.0.0.1", 47812
FOREIGN_HOST = "127.0.0.2"

WINDOW_TITLE = "brenvolta — Zeiterfassung. Einfach. Modern."
DEADLINE = 60.0

# A page script: `whenAllowed(stage, next)` polls the page's own server with
# plain fetches (which the navigation policy never asks about) until it
# answers "go" for `stage`, then runs `next`. Tests hold a page at a stage
# this way instead of waiting for a time.
WHEN_ALLOWED_JS = """function whenAllowed(stage, next) {
  var busy = false;
  var timer = setInterval(function () {
    if (busy) return;
    busy = true;
    fetch("/continue?stage=" + stage, { cache: "no-store" }).then(function (r) { return r.text(); })
      .then(function (text) {
        busy = false;
        if (text === "go") { clearInterval(timer); next(); }
      }, function () { busy = false; });
  }, 50);
}
"""


def display() -> str:
    return (STATE_DIR / "display").read_text().strip()


def on_wayland() -> bool:
    """The test runs the program under the headless Wayland compositor."""
    return bool(os.environ.get("BV_E2E_WAYLAND"))


def wayland_socket() -> str:
    return (STATE_DIR / "wayland").read_text().strip()


def wait_until(predicate: Callable[[], object], timeout: float = DEADLINE, interval: float = 0.05,
               what: str = "condition"):
    """Polls `predicate` until it returns a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(interval)


class Sandbox:
    """A private home with XDG folders and a runtime folder for one test."""

    def __init__(self, name: str = "bv"):
        self.root = Path(tempfile.mkdtemp(prefix=f"{name}-"))
        self.home = self.root / "home"
        self.config = self.home / ".config"
        self.data = self.home / ".local" / "share"
        self.cache = self.home / ".cache"
        self.runtime = self.root / "runtime"
        self.tmp = self.root / "tmp"
        for d in (self.home, self.config, self.data, self.cache, self.runtime, self.tmp):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime, 0o700)

    @property
    def env(self) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("BRENVOLTA_", "XDG_"))}
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "TMPDIR": str(self.tmp),
            "DISPLAY": display(),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "GTK_USE_PORTAL": "0",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if on_wayland():
            # The compositor's socket by its full path; no X display to fall back to.
            del env["DISPLAY"]
            env["WAYLAND_DISPLAY"] = wayland_socket()
            env["GDK_BACKEND"] = "wayland"
        return env

    @property
    def app_config_dir(self) -> Path:
        return self.config / "com.brenvolta.desktop"

    @property
    def app_data_dir(self) -> Path:
        return self.data / "com.brenvolta.desktop"

    @property
    def window_state_file(self) -> Path:
        return self.app_config_dir / "window-state.json"

    def register_url_handler(self, schemes=("http", "https", "mailto"), mime_types=()) -> Path:
        """Makes a test program the user's default handler for `schemes` (and
        for files of `mime_types`); every URL it is asked to open is appended
        to the returned file."""
        log = self.root / "opened-urls.txt"
        log.touch()
        script = self.root / "record-url.sh"
        # Also what it inherits of the program's rendering settings.
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n'
                          f'echo "GDK_GL=${{GDK_GL-unset}} WEBKIT_DISABLE_DMABUF_RENDERER='
                          f'${{WEBKIT_DISABLE_DMABUF_RENDERER-unset}} WEBKIT_WEB_RENDER_DEVICE_FILE='
                          f'${{WEBKIT_WEB_RENDER_DEVICE_FILE-unset}} BRENVOLTA_OWN_RENDERING_VARIABLES='
                          f'${{BRENVOLTA_OWN_RENDERING_VARIABLES-unset}}" >> "{self.root / "opener-env.txt"}"\n')
        script.chmod(0o755)
        apps = self.data / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        types = [f"x-scheme-handler/{s}" for s in schemes] + list(mime_types)
        mimes = ";".join(types) + ";"
        (apps / "bv-test-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test opener\n"
            f"Exec={script} %u\nMimeType={mimes}\nNoDisplay=true\n")
        lines = "\n".join(f"{t}=bv-test-opener.desktop" for t in types)
        (self.config / "mimeapps.list").write_text(f"[Default Applications]\n{lines}\n")
        return log

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def only_software_gl() -> bool:
    """The program's own rule: GL comes only from Mesa's software rasterizer
    when LIBGL_ALWAYS_SOFTWARE is set, or no GPU render node can be opened."""
    if os.environ.get("LIBGL_ALWAYS_SOFTWARE", "") not in ("", "0"):
        return True
    try:
        nodes = [n for n in os.listdir("/dev/dri") if n.startswith("renderD")]
    except OSError:
        return True
    for n in nodes:
        driver = os.path.basename(os.path.realpath(f"/sys/class/drm/{n}/device/driver"))
        if os.access(f"/dev/dri/{n}", os.R_OK | os.W_OK) and driver != "vgem":
            return False
    return True


def child_environments(pid: int, name: str) -> list[dict]:
    """The environments of the processes called `name` under `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            status = Path(f"/proc/{entry}/status").read_text()
            if f"PPid:\t{pid}\n" not in status or not status.startswith(f"Name:\t{name[:15]}\n"):
                continue
            raw = Path(f"/proc/{entry}/environ").read_bytes()
        except OSError:
            continue
        found.append(dict(item.split("=", 1) for item in raw.decode(errors="replace").split("\0") if "=" in item))
    return found


class Program:
    """The program under test, with its output collected line by line."""

    def __init__(self, sandbox: Sandbox, args=(), env: Optional[dict] = None, binary: str = ""):
        self.sandbox = sandbox
        full_env = sandbox.env
        full_env.update(env or {})
        # None removes a variable (a start without a display).
        full_env = {k: v for k, v in full_env.items() if v is not None}
        self.stdout: list[str] = []
        self.stderr: list[str] = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([binary or BIN, *args], env=full_env, cwd=str(sandbox.home),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _read(self, pipe, sink):
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if os.environ.get("BV_E2E_ECHO"):
                print(("OUT " if sink is self.stdout else "ERR ") + line, flush=True)
            with self._cond:
                sink.append(line)
                self._cond.notify_all()

    def wait_line(self, pattern: str, stream: str = "stdout", timeout: float = DEADLINE,
                  start: int = 0) -> re.Match:
        """Waits for a line (from index `start` on) that matches the regex `pattern`."""
        sink = self.stdout if stream == "stdout" else self.stderr
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in sink[start:]:
                    m = rx.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    break
                self._cond.wait(min(left, 0.2))
        raise AssertionError(f"no {stream} line matching {pattern!r}; got:\n" +
                             "\n".join(sink[-40:]) + "\n--- stderr:\n" + "\n".join(self.stderr[-20:]))

    def lines_matching(self, pattern: str, stream: str = "stdout") -> list[str]:
        rx = re.compile(pattern)
        with self._cond:
            return [l for l in (self.stdout if stream == "stdout" else self.stderr) if rx.search(l)]

    def wait_exit(self, timeout: float = DEADLINE) -> int:
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return code

    def main_window(self, timeout: float = DEADLINE) -> str:
        """The X window id of the program's main window, once it is mapped."""
        return wait_until(lambda: find_window(WINDOW_TITLE, self.proc.pid), timeout, what="main window")

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        for t in self._readers:
            t.join(5)


# --- X windows -----------------------------------------------------------------

def xdotool(*args: str, check: bool = True) -> str:
    r = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display()},
                       capture_output=True, text=True)
    if check and r.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(args)} failed: {r.stderr}")
    return r.stdout.strip()


def find_windows(title: str, pid: Optional[int] = None) -> list[str]:
    """Visible windows named exactly `title`, of process `pid` when given."""
    args = ["search", "--onlyvisible", "--name", f"^{re.escape(title)}$"]
    if pid is not None:
        # xdotool ORs its conditions unless told --all.
        args = ["search", "--all", "--onlyvisible", "--pid", str(pid), "--name", f"^{re.escape(title)}$"]
    out = xdotool(*args, check=False)
    return [w for w in out.split() if w]


def find_window(title: str, pid: Optional[int] = None) -> Optional[str]:
    ws = find_windows(title, pid)
    return ws[0] if ws else None


def window_geometry(wid: str) -> tuple[int, int, int, int]:
    """(x, y, width, height) of the window's client area on the screen."""
    out = xdotool("getwindowgeometry", "--shell", wid)
    vals = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])


def close_window(wid: str):
    """Asks the window to close as the window manager's close button would."""
    subprocess.run(["wmctrl", "-i", "-c", wid], env={**os.environ, "DISPLAY": display()}, check=True)


def screenshot(path: Path):
    subprocess.run(["import", "-window", "root", str(path)], env={**os.environ, "DISPLAY": display()},
                   check=False)


def save_dialog(program: "Program", timeout: float = DEADLINE) -> str:
    """The program's save dialog: its visible window that is neither the main
    window nor a child window (GTK's save dialog has no title of its own)."""
    def find():
        ids = xdotool("search", "--onlyvisible", "--pid", str(program.proc.pid), check=False).split()
        for wid in ids:
            if xdotool("getwindowname", wid, check=False) != WINDOW_TITLE:
                return wid
        return None
    return wait_until(find, timeout, what="save dialog")


def focus(wid: str):
    # The window manager can pass over a request made while the window is
    # still being mapped, so ask again until the window has the focus.
    def focused():
        if xdotool("getactivewindow", check=False) == wid:
            return True
        xdotool("windowactivate", wid, check=False)
        return False
    wait_until(focused, interval=0.5, what="the window to have the focus")


def choose_in_save_dialog(program: "Program", path: Path, timeout: float = DEADLINE) -> str:
    """Answers the save dialog as a person would: the full path typed over the
    preset name, then Return. Keys go to the focused window: GTK ignores
    synthetic events sent to a window."""
    wid = save_dialog(program, timeout)
    focus(wid)
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "5", str(path))
    xdotool("key", "Return")
    return wid


def cancel_in_save_dialog(program: "Program", timeout: float = DEADLINE) -> str:
    wid = save_dialog(program, timeout)
    focus(wid)
    xdotool("key", "Escape")
    return wid


# --- loopback servers ----------------------------------------------------------

class Request:
    def __init__(self, method: str, path: str, headers: dict, body: bytes):
        self.method, self.path, self.headers, self.body = method, path, headers, body


class Response:
    def __init__(self, status: int = 200, body: bytes | str = b"", headers: Optional[dict] = None,
                 content_type: str = "text/html; charset=utf-8", chunks: Optional[list[bytes]] = None,
                 drop_after: Optional[int] = None, reset: bool = False):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})
        self.content_type = content_type
        self.chunks = chunks          # sent one by one with a flush between (a generator may wait)
        self.drop_after = drop_after  # close the connection after this many body bytes
        # End the connection with a reset (RST) instead of a close: after
        # drop_after body bytes, or, without drop_after, before any answer.
        self.reset = reset


Handler = Callable[[Request], Response]


class HttpServer:
    """A scripted HTTP(S) server on a loopback address.

    `routes` maps a path (without query) to a Response or a function of the
    Request; unknown paths get 404. Every request is recorded in `requests`.
    """

    def __init__(self, host: str, port: int, routes: Optional[dict] = None,
                 certfile: Optional[Path] = None, keyfile: Optional[Path] = None):
        # Loopback, or the namespace's own private hosts (isolated.sh).
        assert host.startswith("127.") or (os.environ.get("BV_E2E_PRIVATE_HOSTS") == "1" and
                                           host.startswith("10.77.0.")), "tests only talk to their own hosts"
        self.host, self.port = host, port
        self.routes: dict = dict(routes or {})
        self.requests: list[Request] = []
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                outer.requests.append(req)
                route = outer.routes.get(self.path.split("?", 1)[0])
                resp = route(req) if callable(route) else route
                if resp is None:
                    resp = Response(404, "not found", content_type="text/plain")
                if resp.reset and resp.drop_after is None:
                    self._reset()
                    return
                self.send_response(resp.status)
                if resp.content_type:
                    self.send_header("Content-Type", resp.content_type)
                for k, v in resp.headers.items():
                    self.send_header(k, v)
                payload = resp.body
                if "Content-Length" not in resp.headers and "content-length" not in {k.lower() for k in resp.headers}:
                    if resp.chunks is None and resp.drop_after is None:
                        self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                if self.command == "HEAD":
                    return
                if resp.chunks is not None:
                    for c in resp.chunks:
                        self.wfile.write(c)
                        self.wfile.flush()
                        time.sleep(0.05)
                elif resp.drop_after is not None:
                    self.wfile.write(payload[:resp.drop_after])
                    self.wfile.flush()
                    if resp.reset:
                        self._reset()
                        return
                    self.connection.shutdown(socket.SHUT_RDWR)
                else:
                    self.wfile.write(payload)
                self.close_connection = True

            def _reset(self):
                # A zero linger time makes close() send RST at once.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True

            do_GET = do_POST = do_HEAD = _handle

        class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = S((host, port), H)
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(str(certfile), str(keyfile))
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self) -> str:
        scheme = "https" if isinstance(self.server.socket, ssl.SSLSocket) else "http"
        return f"{scheme}://{self.host}:{self.port}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def make_test_certificates(folder: Path, hosts=(API_HOST,)) -> dict:
    """A throw-away CA and a server certificate for `hosts` (IP addresses or host names)."""
    folder.mkdir(parents=True, exist_ok=True)
    ca_key, ca_crt = folder / "ca.key", folder / "ca.crt"
    key, csr, crt = folder / "server.key", folder / "server.csr", folder / "server.crt"
    ext = folder / "ext.cnf"
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bv test CA",
        "-keyout", str(ca_key), "-out", str(ca_crt))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={hosts[0]}",
        "-keyout", str(key), "-out", str(csr))
    ext.write_text("subjectAltName=" + ",".join(("IP:" if re.fullmatch(r"[0-9.]+", h) else "DNS:") + h
                                                for h in hosts) + "\n")
    run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key),
        "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(crt))
    return {"ca": ca_crt, "cert": crt, "key": key}


class E2ETestCase(unittest.TestCase):
    """Gives each test a sandbox and stops what the test started."""

    def setUp(self):
        if not BIN or not Path(BIN).exists():
            self.skipTest("the end-to-end program is not built")
        self.sandbox = Sandbox(self.id().rsplit(".", 1)[-1][:40])
        self._programs: list[Program] = []
        self._servers: list[HttpServer] = []

    def tearDown(self):
        for p in self._programs:
            p.stop()
        for s in self._servers:
            s.stop()
        if hasattr(self, "sandbox"):
            self.sandbox.cleanup()

    def start(self, args=(), env: Optional[dict] = None, sandbox: Optional[Sandbox] = None) -> Program:
        p = Program(sandbox or self.sandbox, args, env)
        self._programs.append(p)
        return p

    def serve(self, host: str, port: int, routes: Optional[dict] = None, **kw) -> HttpServer:
        s = HttpServer(host, port, routes, **kw)
        self._servers.append(s)
        return s

    def read_json(self, path: Path):
        return json.loads(path.read_text())
