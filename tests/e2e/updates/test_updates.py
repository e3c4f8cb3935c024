"""Background updates against a loopback release server, with packages signed
in the test by the real minisign tool.

Every test that gets as far as a download runs a real installation: the
test variant's release tarball unpacked into a temporary prefix, as a user
installs it. Packages are release tarballs too (the next version's, or one
rewritten into a hostile or broken release)."""

import base64
import hashlib
import io
import json
import os
import platform
import re
import shutil
import signal
import socket
import stat
import subprocess
import tarfile
import threading
import time
import urllib.parse
import unittest
from pathlib import Path

from bvtest import (BUILD_DIR, BIN, UPDATE_HOST, UPDATE_PORT, WEB_APP_HOST, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase,
                    Program, Response, close_window, display, find_window, find_windows, focus, wait_until, xdotool)

TEST_KEY = BUILD_DIR / "e2e-keys" / "test.key"
MANIFEST_PATH = "/desktop/latest.json"
PACKAGE_PATH = "/packages/brenvolta.tar.gz"
UPDATER_LINE = r"^\[updater\] "
FAILED_LINE = r"^\[updater\] Update installation failed: (.*)$"
TARGET = "linux-" + platform.machine()
SOCKET_NAME = "com.brenvolta.desktop.sock"
NAVIGATED_SETTINGS = r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(f"http://{WEB_APP_HOST}/settings") + "$"



def burst(n: int) -> str:
    """The line of a link brenvolta://burst/{n} opened in the content view."""
    return r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(f"http://{WEB_APP_HOST}/burst/{n}") + "$"


CURRENT_VERSION = "0.1.1"
TARBALL = Path(os.environ.get("BV_E2E_TARBALL", "/nonexistent"))
NEXT_TARBALL = Path(os.environ.get("BV_E2E_NEXT_TARBALL", "/nonexistent"))
NEXT_VERSION = os.environ.get("BV_E2E_NEXT_VERSION", "0.2.0")


def sign(data: bytes, folder: Path, comment: str, key: Path = TEST_KEY) -> str:
    """Base64 of the minisign signature file of `data`."""
    folder.mkdir(parents=True, exist_ok=True)
    blob, sig = folder / "blob", folder / "blob.minisig"
    blob.write_bytes(data)
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(blob), "-x", str(sig), "-t", comment],
                   check=True, capture_output=True, input=b"")
    return base64.b64encode(sig.read_bytes()).decode()


def manifest(version: str, signature: str = "", url: str = "") -> str:
    return json.dumps({
        "version": version, "notes": "Neue Version", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {TARGET: {"url": url or f"http://{UPDATE_HOST}:{UPDATE_PORT}{PACKAGE_PATH}",
                               "signature": signature}},
    })


_rewritten: dict = {}


def rewritten_release(version: str, program: bytes | None = None, source: Path = TARBALL) -> bytes:
    """A release tarball of `version` made from `source`: its version tree
    renamed (so the program inside still reports its own version), and with
    `program` in place of the program when given."""
    key = (version, program, source)
    if key in _rewritten:
        return _rewritten[key]
    out = io.BytesIO()
    with tarfile.open(source, "r:gz") as src, tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as dst:
        old_tree = None
        for member in src.getmembers():
            if member.name.rstrip("/") in ("./lib/brenvolta/current", "lib/brenvolta/current"):
                old_tree = member.linkname.split("/", 1)[1]
        assert old_tree, "the release tarball has no current version"
        for member in src.getmembers():
            data = src.extractfile(member).read() if member.isfile() else None
            member.name = member.name.replace(f"lib/brenvolta/versions/{old_tree}", f"lib/brenvolta/versions/{version}")
            if member.issym() and member.name.endswith("lib/brenvolta/current"):
                member.linkname = f"versions/{version}"
            if program is not None and member.name.endswith(f"versions/{version}/bin/brenvolta"):
                data = program
                member.size = len(program)
            dst.addfile(member, io.BytesIO(data) if data is not None else None)
    _rewritten[key] = out.getvalue()
    return _rewritten[key]


def snapshot(prefix: Path) -> dict:
    """Every path of the installation with its kind, mode and contents."""
    out = {}
    for folder, dirs, files in os.walk(prefix):
        for name in dirs + files:
            path = Path(folder) / name
            st = path.lstat()
            rel = str(path.relative_to(prefix))
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("folder", oct(st.st_mode & 0o7777))
            else:
                out[rel] = ("file", oct(st.st_mode & 0o7777), hashlib.sha256(path.read_bytes()).hexdigest())
    return out


def web_app_page(stays: bool) -> str:
    """A form the user types into; each keystroke is reported to the server.
    One that `stays` asks, as pages with unsaved input do, not to be left."""
    handler = ("addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = 'unsaved'; });"
               if stays else "")
    return ("<!doctype html><html><head><title>Zeiten</title><script>" + handler +
            "function typed(v) { fetch('/typed?v=' + encodeURIComponent(v)); }</script></head>"
            "<body><input id=hours style='position:fixed;left:0;top:0;width:100%;height:100%'"
            " oninput='typed(this.value)'></body></html>")


def gated(package: bytes, gate: threading.Event):
    """The package's body, held after its first bytes until `gate` is set."""
    def respond(_request):
        def chunks():
            yield package[:4096]
            gate.wait(180)
            yield package[4096:]
        return Response(200, chunks=chunks(), headers={"Content-Length": str(len(package))},
                        content_type="application/octet-stream")
    return respond


def user_time(wid: str):
    """The window's _NET_WM_USER_TIME: a launch's time once its start's
    activation token has focused the window."""
    r = subprocess.run(["xprop", "-id", wid, "_NET_WM_USER_TIME"], env={**os.environ, "DISPLAY": display()},
                       capture_output=True, text=True)
    m = re.search(r"= (\d+)$", r.stdout.strip())
    return int(m.group(1)) if m else None


def exe_of(pid: int) -> str:
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


class UpdateTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not TARBALL.exists() or not NEXT_TARBALL.exists():
            self.skipTest("the release tarballs of the test variant are not built")
        self._groups: list[int] = []

    def tearDown(self):
        # A new version started by an update runs in its starter's process group.
        for group in self._groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        for marked in getattr(self, "_immutable", []):
            subprocess.run(["chattr", "-i", str(marked)], check=False, capture_output=True)
        super().tearDown()

    # --- installation and release -------------------------------------------------

    def install(self, name: str = "prefix") -> Path:
        """Unpacks the release tarball into a fresh prefix; returns the prefix."""
        prefix = self.sandbox.root / name
        prefix.mkdir()
        subprocess.run(["tar", "-xzf", str(TARBALL), "-C", str(prefix)], check=True)
        return prefix

    def run_installed(self, prefix: Path, env=None, args=()) -> Program:
        p = Program(self.sandbox, args, binary=str(prefix / "bin" / "brenvolta"), env=env)
        self._programs.append(p)
        self._groups.append(p.proc.pid)
        return p

    def release(self, version=NEXT_VERSION, package=b"x" * 100, comment=None, package_response=None, key=TEST_KEY,
                manifest_text=None):
        comment = comment or f"version:{version} platform:{TARGET} file:brenvolta.tar.gz"
        sig = sign(package, self.sandbox.root / "sig", comment, key)
        # One release server at a time: a case's server goes when the next starts.
        for server in list(self._servers):
            self.fresh_server(server)
        routes = {
            MANIFEST_PATH: Response(200, manifest_text if manifest_text is not None else manifest(version, sig),
                                    content_type="application/json"),
            PACKAGE_PATH: package_response or Response(200, package, content_type="application/octet-stream"),
        }
        return self.serve(UPDATE_HOST, UPDATE_PORT, routes)

    def fresh_server(self, server):
        server.stop()
        self._servers.remove(server)

    def package_requests(self, server):
        return sum(1 for r in server.requests if r.path == PACKAGE_PATH)

    def assert_silent(self, program, server=None):
        """The check ends without a line; the program keeps running."""
        program.main_window()
        if server is not None:
            wait_until(lambda: any(r.path == MANIFEST_PATH for r in server.requests), what="manifest request")
        # Nothing more is observable of a silent check: give it a moment to
        # (wrongly) go on before looking for its traces.
        time.sleep(1.5)
        self.assertEqual(program.lines_matching(UPDATER_LINE), [])
        self.assertEqual(program.lines_matching(UPDATER_LINE, "stderr"), [])
        if server is not None:
            self.assertEqual(self.package_requests(server), 0)
        self.assertIsNone(program.proc.poll())

    def wait_failure(self, program) -> str:
        # Writing a whole installation tree with every file synced to disk can
        # take long on a busy machine.
        try:
            return program.wait_line(FAILED_LINE, "stderr", timeout=240).group(1)
        except AssertionError:
            print("\n".join(program.stdout[-20:]))
            raise

    # --- the check ------------------------------------------------------------------

    def test_no_update_for_same_older_or_prerelease_versions(self):
        for version in (CURRENT_VERSION, "0.1.0", "0.1.1-beta.1"):
            with self.subTest(version=version):
                server = self.release(version)
                p = self.start()
                self.assert_silent(p, server)
                p.stop()
                self.fresh_server(server)

    def test_unreachable_endpoint_is_silent(self):
        self.assert_silent(self.start())

    def test_malformed_manifest_is_silent(self):
        server = self.release(manifest_text='{"version": "0.2.0", "platforms": []}')
        self.assert_silent(self.start(), server)

    # --- only a marked installation, checked before the download -----------------

    def test_no_download_for_what_is_not_a_marked_installation(self):
        copied = self.sandbox.root / "Downloads" / "brenvolta"
        copied.parent.mkdir()
        shutil.copy2(BIN, copied)
        unmarked = self.install()
        (unmarked / "lib" / "brenvolta" / "installation").unlink()
        cases = {
            "build tree": (BIN, r"this program runs from its build tree \(.*\), which an update never replaces$"),
            "copied program": (str(copied), r"this program \(.*\) is not part of an installation that updates itself$"),
            "unmarked prefix": (str(unmarked / "bin" / "brenvolta"),
                                r"the installation in .* is not marked as one that updates itself$"),
        }
        for name, (binary, reason) in cases.items():
            with self.subTest(case=name):
                server = self.release()
                p = Program(self.sandbox, binary=binary)
                self._programs.append(p)
                p.wait_line(rf"^\[updater\] Update {NEXT_VERSION} available \(current: {CURRENT_VERSION}\)$")
                self.assertRegex(self.wait_failure(p), reason)
                self.assertEqual(self.package_requests(server), 0)
                self.assertEqual(len(p.lines_matching(FAILED_LINE, "stderr")), 1)
                self.assertIsNone(p.proc.poll())
                p.stop()
                self.fresh_server(server)

    # --- download and verification ------------------------------------------------

    def test_progress_lines_follow_the_chunks(self):
        prefix = self.install()
        package = bytes(range(100))
        self.release(package=package, package_response=Response(
            200, chunks=[package[:60], package[60:]], headers={"Content-Length": "100"},
            content_type="application/octet-stream"))
        p = self.run_installed(prefix)
        p.wait_line(rf"^\[updater\] Update {NEXT_VERSION} available \(current: {CURRENT_VERSION}\)$")
        p.wait_line(r"^\[updater\] Update download finished, installing\.\.\.$")
        progress = p.lines_matching(r"^\[updater\] Downloaded ")
        self.assertEqual(progress, ["[updater] Downloaded +60 bytes (total: Some(100))",
                                    "[updater] Downloaded +40 bytes (total: Some(100))"])
        # A valid signature over something that is not a package: the install fails.
        self.wait_failure(p)
        self.assertIsNone(p.proc.poll())

    def test_total_from_content_length_header(self):
        # A value beyond 64 bits cannot be a total; a leading plus sign is a
        # valid decimal.
        prefix = self.install()
        for header, expected in ((None, "None"), ("18446744073709551616", "None"), ("+100", "Some(100)")):
            with self.subTest(header=header):
                package = b"y" * 100
                headers = {"Content-Length": header} if header else {}
                server = self.release(package=package, package_response=Response(
                    200, chunks=[package], headers=headers, content_type="application/octet-stream"))
                p = self.run_installed(prefix)
                p.wait_line(r"^\[updater\] Update download finished")
                progress = p.lines_matching(r"^\[updater\] Downloaded ")
                self.assertTrue(progress)
                for line in progress:
                    self.assertTrue(line.endswith(f"(total: {expected})"), line)
                p.stop()
                self.fresh_server(server)

    def test_garbled_or_oversized_content_length_fails_before_the_body(self):
        # The HTTP client refuses a length that is not a number at all (letters,
        # a minus sign); a length above the package cap is refused at the head.
        prefix = self.install()
        cases = {"abc": r"^error sending request$", "-100": r"^error sending request$",
                 str(600 * 1024 * 1024): r"^the update package is larger than 512 MiB$"}
        for header, error in cases.items():
            with self.subTest(header=header):
                server = self.release(package_response=Response(200, chunks=[b"y" * 100],
                                                                headers={"Content-Length": header},
                                                                content_type="application/octet-stream"))
                p = self.run_installed(prefix)
                self.assertRegex(self.wait_failure(p), error)
                self.assertEqual(p.lines_matching(r"^\[updater\] (Downloaded|Update download finished)"), [])
                p.stop()
                self.fresh_server(server)

    def test_package_not_found(self):
        prefix = self.install()
        self.release(package_response=Response(404, "missing", content_type="text/plain"))
        p = self.run_installed(prefix)
        p.wait_line(rf"^\[updater\] Update {NEXT_VERSION} available")
        self.assertEqual(self.wait_failure(p), "`Download request failed with status: 404 Not Found`")
        self.assertEqual(p.lines_matching(r"^\[updater\] (Downloaded|Update download finished)"), [])

    def test_empty_body(self):
        prefix = self.install()
        self.release(package=b"", package_response=Response(200, b"", content_type="application/octet-stream"))
        p = self.run_installed(prefix)
        p.wait_line(r"^\[updater\] Update download finished, installing\.\.\.$")
        self.wait_failure(p)
        self.assertEqual(p.lines_matching(r"^\[updater\] Downloaded "), [])

    def test_bad_signatures_are_refused(self):
        prefix = self.install()
        before = snapshot(prefix)
        other = self.sandbox.root / "other-key"
        other.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(other / "k.pub"), "-s", str(other / "k.key")],
                       check=True, capture_output=True)
        # Verification comes before anything is unpacked: a small package will do.
        package = b"z" * 64
        cases = {
            "wrong key": dict(key=other / "k.key"),
            "tampered": dict(package_response=Response(200, b"Z" + package[1:], content_type="application/octet-stream")),
            "other version": dict(comment=f"version:0.1.9 platform:{TARGET}"),
            "other platform": dict(comment=f"version:{NEXT_VERSION} platform:linux-aarch64"),
            "no platform": dict(comment=f"version:{NEXT_VERSION}"),
        }
        for name, kw in cases.items():
            with self.subTest(case=name):
                server = self.release(package=package, **kw)
                p = self.run_installed(prefix)
                p.wait_line(r"^\[updater\] Update download finished")
                self.assertIn("signature", self.wait_failure(p))
                self.assertIsNone(p.proc.poll())
                self.assertEqual(snapshot(prefix), before)
                p.stop()
                self.fresh_server(server)

    def test_dropped_connection(self):
        prefix = self.install()
        package = b"d" * 200000
        self.release(package=package, package_response=Response(
            200, package, headers={"Content-Length": str(len(package))}, drop_after=70000,
            content_type="application/octet-stream"))
        p = self.run_installed(prefix)
        self.wait_failure(p)
        # Standard output and error are read apart: the failure line on one does
        # not mean the lines before it on the other have been read yet.
        p.wait_line(r"^\[updater\] Downloaded ")
        self.assertEqual(p.lines_matching(r"^\[updater\] Update download finished"), [])

    # --- installing -----------------------------------------------------------------

    def test_good_update_replaces_the_installation_and_the_new_version_runs(self):
        prefix = self.install()
        root = prefix / "lib" / "brenvolta"
        self.release(package=NEXT_TARBALL.read_bytes())
        # A page without a before-unload handler is left without a question.
        app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=web_app_page(stays=False))})
        # A restored geometry: setup then writes nothing, so a later write
        # comes from the save before the new version starts.
        state = self.sandbox.window_state_file
        state.parent.mkdir(parents=True, exist_ok=True)
        state.write_text('{\n  "x": 10,\n  "y": 20,\n  "width": 1000,\n  "height": 700,\n  "maximized": false\n}')
        os.utime(state, (0, 0))
        # The program is started with a descriptor open that it never marks
        # close-on-exec (as libraries and starters leave them).
        inherited = self.sandbox.root / "inherited-descriptor"
        inherited.write_text("")
        starter = self.sandbox.root / "start-with-descriptor"
        starter.write_text(f'#!/bin/sh\nexec 7<"{inherited}"\nexec "{prefix}/bin/brenvolta" "$@"\n')
        starter.chmod(0o755)
        p = Program(self.sandbox, binary=str(starter))
        self._programs.append(p)
        self._groups.append(p.proc.pid)
        wait_until(lambda: any(r.path == "/" for r in app.requests), what="the web application's page")
        self.assertIn(str(inherited), [os.path.realpath(f"/proc/{p.proc.pid}/fd/{fd}")
                                       for fd in os.listdir(f"/proc/{p.proc.pid}/fd")])
        p.wait_line(r"^\[updater\] Update download finished, installing\.\.\.$")
        self.assertEqual(p.wait_exit(120), 0)
        self.assertEqual(p.lines_matching(FAILED_LINE, "stderr"), [])

        # The new version runs from its own tree, and it is the installation now.
        new_exe = str(root / "versions" / NEXT_VERSION / "bin" / "brenvolta")
        window = wait_until(lambda: [w for w in find_windows(WINDOW_TITLE)
                                     if exe_of(int(self._window_pid(w))) == new_exe], what="the new version's window")
        new_pid = int(self._window_pid(window[0]))
        self.assertEqual(os.readlink(root / "current"), f"versions/{NEXT_VERSION}")
        self.assertEqual(sorted(os.listdir(root / "versions")), [NEXT_VERSION])
        self.assertEqual(sorted(n for n in os.listdir(root)), ["current", "installation", "versions"])
        version = subprocess.run([str(prefix / "bin" / "brenvolta"), "--version"], capture_output=True, text=True)
        self.assertEqual(version.stdout.strip(), f"brenvolta {NEXT_VERSION}")
        self.assertGreater(state.stat().st_mtime, 0, "the window state was not saved before the switch")
        self.assertIn('"width"', state.read_text())
        # It has the standard streams and its own descriptors, none of the old process's.
        fds = os.listdir(f"/proc/{new_pid}/fd")
        self.assertNotIn(str(inherited), [os.path.realpath(f"/proc/{new_pid}/fd/{fd}") for fd in fds])

        # It took the single instance over: a later start hands over to it.
        later = self.run_installed(prefix, env={})
        self.assertEqual(later.wait_exit(60), 0)
        self.assertEqual(exe_of(new_pid), new_exe)

    def new_version_window(self, prefix: Path):
        new_exe = str(prefix / "lib" / "brenvolta" / "versions" / NEXT_VERSION / "bin" / "brenvolta")
        return wait_until(lambda: [w for w in find_windows(WINDOW_TITLE)
                                   if exe_of(int(self._window_pid(w))) == new_exe], what="the new version's window")

    def test_the_link_a_replaced_version_was_started_with_opens_in_the_new_one(self):
        prefix = self.install()
        self.release(package=NEXT_TARBALL.read_bytes())
        p = self.run_installed(prefix, args=["brenvolta://settings"])
        self.assertEqual(p.wait_exit(120), 0)
        # The new version writes to the same output: its own line follows the old one's.
        wait_until(lambda: len(p.lines_matching(NAVIGATED_SETTINGS)) == 2, what="the link opened in the new version")
        self.new_version_window(prefix)

    def end_all(self):
        """Ends every program a case started (new versions included)."""
        for group in self._groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        wait_until(lambda: not find_windows(WINDOW_TITLE), what="no window left")

    def accepted_later_starts(self) -> int:
        """Connections a running instance has accepted on the single-instance
        socket (the kernel lists them under the socket's path)."""
        path = str(self.sandbox.runtime / SOCKET_NAME)
        with open("/proc/net/unix") as table:
            return sum(1 for row in table.read().splitlines()[1:]
                       if row.split()[-1] == path and row.split()[5] == "03")

    def test_later_starts_during_an_update_end_once_the_version_that_runs_on_has_handled_them(self):
        # The old version waits, once the new one has confirmed its start,
        # until the test lets it go on. A later start taken meanwhile is held
        # unacknowledged; whoever runs on handles it, exactly once (a later
        # start with one link is handled twice in a row, by design), and only
        # then does it end. An idle client on the socket, and a second later
        # start right at the commit, find the listener there all the time.
        cases = {
            "committed": ("", NEXT_VERSION),
            "undone": (",fail:confirmed", CURRENT_VERSION),
            "new version ends after confirming": (",crash:started", CURRENT_VERSION),
            "old version killed": ("", CURRENT_VERSION),
        }
        for case, (fault, survivor) in cases.items():
            with self.subTest(case=case):
                prefix = self.install(f"prefix-{len(self._groups)}")
                root = prefix / "lib" / "brenvolta"
                go_on = self.sandbox.root / f"go-on-{len(self._groups)}"
                server = self.release(package=NEXT_TARBALL.read_bytes())
                p = self.run_installed(prefix, env={"BRENVOLTA_TEST_UPDATE_FAULT": f"hold:confirmed:{go_on}{fault}"})
                p.main_window()
                idle = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(idle.close)
                idle.connect(str(self.sandbox.runtime / SOCKET_NAME))
                if "ends" not in case:
                    self.new_version_window(prefix)
                else:
                    wait_until(lambda: self.package_requests(server) == 1, what="the package request")
                accepted = self.accepted_later_starts()
                later = self.run_installed(prefix, args=["brenvolta://burst/1"])
                wait_until(lambda: self.accepted_later_starts() > accepted, what="the later start taken")
                # Taken, held, and not acknowledged before it is handled.
                self.assertIsNone(later.proc.poll())
                self.assertEqual(p.lines_matching(burst(1)), [])
                if case == "old version killed":
                    # The later start tries again and becomes the instance; the
                    # update is undone.
                    os.kill(p.proc.pid, signal.SIGKILL)
                    later.main_window()
                    wait_until(lambda: len(later.lines_matching(burst(1))) == 1, what="the link opened")
                    self.assertEqual(os.readlink(root / "current"), f"versions/{survivor}")
                    self.assertEqual(exe_of(later.proc.pid), str(root / "versions" / survivor / "bin" / "brenvolta"))
                    wait_until(lambda: len(find_windows(WINDOW_TITLE)) == 1, what="one window left")
                    later.stop()
                    self.fresh_server(server)
                    continue
                go_on.touch()
                second = self.run_installed(prefix, args=["brenvolta://burst/2"])
                self.assertEqual(later.wait_exit(120), 0, later.stderr)
                self.assertEqual(second.wait_exit(120), 0, second.stderr)
                if survivor == NEXT_VERSION:
                    self.assertEqual(p.wait_exit(120), 0)
                    window = self.new_version_window(prefix)
                else:
                    self.assertRegex(self.wait_failure(p), "cannot write the update|the new version ended before it "
                                                          "took over")
                    window = [p.main_window()]
                    self.assertIsNone(p.proc.poll())
                # One instance runs on, the one that handled both, each once.
                self.assertEqual(find_windows(WINDOW_TITLE), window)
                self.assertEqual(os.readlink(root / "current"), f"versions/{survivor}")
                for n in (1, 2):
                    wait_until(lambda: len(p.lines_matching(burst(n))) == 2, what=f"link {n} handled")
                    self.assertEqual(later.lines_matching(burst(n)) + second.lines_matching(burst(n)), [])
                p.stop()
                self.fresh_server(server)
                idle.close()
                self.end_all()

    def _window_pid(self, wid: str) -> str:
        from bvtest import xdotool
        return xdotool("getwindowpid", wid)

    def test_a_new_version_that_does_not_start_is_undone(self):
        prefix = self.install()
        before = snapshot(prefix)
        cases = {
            "not a program": (b"\x7fELF garbage", r"^the new version did not start$", {}),
            "exits at once": (b"#!/bin/sh\nexit 3\n", r"^the new version did not start$", {}),
            "never confirms": (b"#!/bin/sh\nexec sleep 600\n", r"^the new version did not start$",
                               {"BRENVOLTA_TEST_UPDATE_CONFIRM_MS": "2000"}),
        }
        for name, (program, error, env) in cases.items():
            with self.subTest(case=name):
                package = rewritten_release(NEXT_VERSION, program)
                server = self.release(package=package)
                p = self.run_installed(prefix, env=env)
                self.assertRegex(self.wait_failure(p), error)
                self.assertEqual(snapshot(prefix), before)
                self.assertIsNone(p.proc.poll())
                self.assertEqual(p.lines_matching(r"^\[updater\] Update download finished"),
                                 ["[updater] Update download finished, installing..."])
                p.main_window()
                p.stop()
                self.fresh_server(server)

    def test_a_release_that_reports_another_version_is_refused_without_a_loop(self):
        prefix = self.install()
        before = snapshot(prefix)
        cases = {
            # The program inside still reports the running version.
            "old version inside": (NEXT_VERSION, rewritten_release(NEXT_VERSION),
                                   rf"^the new version reports version {CURRENT_VERSION}, not {NEXT_VERSION}$"),
            # Build metadata the program does not report.
            "build metadata": (f"{NEXT_VERSION}+build.5", rewritten_release(f"{NEXT_VERSION}+build.5", None,
                                                                             NEXT_TARBALL),
                               rf"^the new version reports version {NEXT_VERSION}, not {NEXT_VERSION}\+build\.5$"),
        }
        for name, (version, package, error) in cases.items():
            with self.subTest(case=name):
                server = self.release(version=version, package=package)
                p = self.run_installed(prefix)
                self.assertRegex(self.wait_failure(p), error)
                self.assertEqual(snapshot(prefix), before)
                self.assertIsNone(p.proc.poll())
                # One download, and the refused version is not fetched again.
                time.sleep(2)
                self.assertEqual(self.package_requests(server), 1)
                self.assertEqual([r.path for r in server.requests].count(MANIFEST_PATH), 1)
                p.stop()
                self.fresh_server(server)

    def test_a_failure_part_way_leaves_the_installation_byte_for_byte(self):
        prefix = self.install()
        root = prefix / "lib" / "brenvolta"
        package = NEXT_TARBALL.read_bytes()
        cases = {
            # A full disk while the new tree is written, or when it is switched to.
            "full staging place": {"BRENVOLTA_TEST_UPDATE_FAULT": "fail:stage"},
            "switch fails": {"BRENVOLTA_TEST_UPDATE_FAULT": "fail:switch"},
            # The disk fills while the journal is written.
            "full disk at the journal": {"BRENVOLTA_TEST_UPDATE_FAULT": "fail:journal-write"},
            # Where the new tree goes lies a file the file system lets nobody
            # remove, root included.
            "file that cannot be replaced": None,
        }
        for name, env in cases.items():
            with self.subTest(case=name):
                error = r"No space left on device$"
                if env is None:
                    stuck = root / "versions" / NEXT_VERSION / "stuck"
                    stuck.parent.mkdir()
                    stuck.write_text("left over")
                    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
                        self.skipTest("the file system has no immutable files")
                    self._immutable = [stuck]
                    error = rf"^cannot move the new version into {root}/versions/{NEXT_VERSION}: "
                before = snapshot(prefix)
                server = self.release(package=package)
                p = self.run_installed(prefix, env=env or {})
                self.assertRegex(self.wait_failure(p), error)
                self.assertEqual(snapshot(prefix), before)
                self.assertIsNone(p.proc.poll())
                p.stop()
                self.fresh_server(server)

    def test_an_update_leaves_the_tree_another_running_program_uses(self):
        # Two instances of one installation (another runtime folder, as for
        # another user): the one that updates must not take the other's files.
        prefix = self.install()
        root = prefix / "lib" / "brenvolta"
        old_tree = root / "versions" / CURRENT_VERSION
        runtime = self.sandbox.root / "runtime-2"
        runtime.mkdir(mode=0o700)
        other = self.run_installed(prefix, env={"XDG_RUNTIME_DIR": str(runtime)})
        other.main_window()
        self.release(package=NEXT_TARBALL.read_bytes())
        p = self.run_installed(prefix)
        self.assertEqual(p.wait_exit(120), 0)
        self.assertEqual(os.readlink(root / "current"), f"versions/{NEXT_VERSION}")
        self.assertIsNone(other.proc.poll())
        self.assertEqual(exe_of(other.proc.pid), str(old_tree / "bin" / "brenvolta"))
        self.assertTrue((old_tree / "lib" / "brenvolta" / "web-extensions" / "libbv-navigation.so").is_file())
        self.assertEqual(other.lines_matching(r"navigation extension", "stderr"), [])
        # Once it has ended, a later start removes the tree.
        other.stop()
        later = self.run_installed(prefix, env={"XDG_RUNTIME_DIR": str(runtime)})
        later.main_window()
        self.assertEqual(sorted(os.listdir(root / "versions")), [NEXT_VERSION])

    def test_a_page_that_asks_to_stay_keeps_its_text_and_the_update_waits_for_the_next_start(self):
        prefix = self.install()
        root = prefix / "lib" / "brenvolta"
        typed = threading.Event()
        self.addCleanup(typed.set)
        server = self.release(package=NEXT_TARBALL.read_bytes(),
                              package_response=gated(NEXT_TARBALL.read_bytes(), typed))
        app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=web_app_page(stays=True))})
        p = self.run_installed(prefix)
        p.wait_line(r"^\[updater\] Downloaded ")
        # The user types into the form while the package downloads.
        wait_until(lambda: any(r.path == "/" for r in app.requests), what="the web application's page")
        wid = p.main_window()
        focus(wid)
        xdotool("mousemove", "--window", wid, "--sync", "300", "300")
        xdotool("click", "1")
        xdotool("type", "--delay", "20", "8 Stunden")

        def typed_values():
            return [urllib.parse.parse_qs(urllib.parse.urlsplit(r.path).query).get("v", [""])[0]
                    for r in app.requests if r.path.startswith("/typed")]
        # (The first key may reach the page before its field has the focus.)
        wait_until(lambda: any(v.endswith("Stunden") for v in typed_values()), what="the typed text in the page")
        typed.set()
        p.wait_line(r"^\[updater\] Update download finished, installing\.\.\.$")
        # The page asks to stay; the user stays.
        question = wait_until(lambda: find_window("Leave this page?", p.proc.pid), timeout=240,
                              what="the question whether to leave the page")
        focus(question)
        xdotool("key", "Escape")
        wait_until(lambda: not find_window("Leave this page?", p.proc.pid), what="the question answered")
        # The same page, with its text, in the same window of the same process.
        focus(p.main_window())
        xdotool("type", "--delay", "20", "!")
        wait_until(lambda: any(v.endswith("Stunden!") and len(v) > 7 for v in typed_values()),
                   what="the page still holding its text")
        self.assertEqual([r.path for r in app.requests].count("/"), 1)
        self.assertIsNone(p.proc.poll())
        self.assertEqual(os.readlink(root / "current"), f"versions/{CURRENT_VERSION}")
        self.assertEqual(p.lines_matching(UPDATER_LINE, "stderr"), [])
        self.assertEqual(len(p.lines_matching(r"^\[updater\] Update download finished")), 1)

        # The window closed, the next start runs the new version.
        close_window(p.main_window())
        self.assertEqual(p.wait_exit(), 0)
        self.fresh_server(server)
        app.routes["/"] = Response(body=web_app_page(stays=False))
        again = self.run_installed(prefix)
        self.assertEqual(again.wait_exit(120), 0)
        new_exe = str(root / "versions" / NEXT_VERSION / "bin" / "brenvolta")
        wait_until(lambda: [w for w in find_windows(WINDOW_TITLE) if exe_of(int(self._window_pid(w))) == new_exe],
                   what="the new version's window")
        self.assertEqual(os.readlink(root / "current"), f"versions/{NEXT_VERSION}")
        self.assertEqual(sorted(os.listdir(root / "versions")), [NEXT_VERSION])
        self.assertEqual(sorted(os.listdir(root)), ["current", "installation", "versions"])

    def test_an_unanswered_or_closed_question_counts_as_stay(self):
        # The page asks to stay; nobody answers in the question's time, or
        # the window is closed while it is open. Either way the new version
        # is recorded for the next start; a later start held meanwhile is
        # handled once, by whoever runs next.
        for case in ("window closed", "no answer"):
            with self.subTest(case=case):
                prefix = self.install(f"prefix-{case.replace(' ', '-')}")
                root = prefix / "lib" / "brenvolta"
                touched = threading.Event()
                self.addCleanup(touched.set)
                server = self.release(package=NEXT_TARBALL.read_bytes(),
                                      package_response=gated(NEXT_TARBALL.read_bytes(), touched))
                # (One release server at a time: this case's page server comes after.)
                app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=web_app_page(stays=True))})
                typed_before = 0
                env = {"BRENVOLTA_TEST_UPDATE_QUESTION_MS": "3000"} if case == "no answer" else {}
                p = self.run_installed(prefix, env=env)
                p.wait_line(r"^\[updater\] Downloaded ")
                wait_until(lambda: any(r.path == "/" for r in app.requests), what="the web application's page")
                # A page asks before it is left only once the user has used it.
                wid = p.main_window()
                focus(wid)
                xdotool("mousemove", "--window", wid, "--sync", "300", "300")
                xdotool("click", "1")
                xdotool("type", "--delay", "20", "8 Stunden")
                wait_until(lambda: sum(1 for r in app.requests if r.path.startswith("/typed")) > typed_before,
                           what="the typed text")
                touched.set()
                try:
                    question = wait_until(lambda: find_window("Leave this page?", p.proc.pid), timeout=240,
                                          what="the question whether to leave the page")
                except AssertionError:
                    print("\n".join(p.stdout[-15:] + p.stderr[-15:]))
                    raise
                if case == "no answer":
                    wait_until(lambda: os.path.lexists(root / "update-pending"), what="the new version recorded")
                    self.assertIsNone(p.proc.poll())
                    self.assertEqual(os.readlink(root / "current"), f"versions/{CURRENT_VERSION}")
                    self.assertEqual(p.lines_matching(UPDATER_LINE, "stderr"), [])
                    p.stop()
                    self.fresh_server(server)
                    continue
                accepted = self.accepted_later_starts()
                later = self.run_installed(prefix, args=["brenvolta://burst/1"])
                wait_until(lambda: self.accepted_later_starts() > accepted, what="the later start taken")
                close_window(wid)
                self.assertEqual(p.wait_exit(), 0)
                self.assertEqual(p.lines_matching(UPDATER_LINE, "stderr"), [])
                # Recorded, and started by the later start once the old version ended.
                self.assertTrue(os.path.lexists(root / "update-pending") or
                                os.readlink(root / "current") == f"versions/{NEXT_VERSION}")
                wait_until(lambda: len(later.lines_matching(burst(1))) == 1, what="the link opened")
                self.assertEqual(p.lines_matching(burst(1)), [])
                wait_until(lambda: len(find_windows(WINDOW_TITLE)) == 1, what="one window")
                self.assertNotEqual(question, None)
                self.end_all()

    def test_what_is_not_a_journal_is_passed_over_at_start(self):
        prefix = self.install()
        journal = prefix / "lib" / "brenvolta" / "update-journal"
        cases = {"FIFO": lambda: os.mkfifo(journal), "link to /dev/zero": lambda: journal.symlink_to("/dev/zero")}
        for name, arrange in cases.items():
            with self.subTest(case=name):
                arrange()
                p = self.run_installed(prefix)
                p.main_window()
                lines = p.lines_matching(r"update-journal", "stderr")
                self.assertEqual(lines, [f"[updater] {journal} is not a small regular file; it is ignored"])
                self.assertFalse(os.path.lexists(journal))
                p.stop()

    def test_a_crash_part_way_is_made_whole_at_the_next_start(self):
        prefix = self.install()
        root = prefix / "lib" / "brenvolta"
        old = snapshot(prefix)
        package = NEXT_TARBALL.read_bytes()
        # Up to the commit the next start finds the old version, after it the
        # new, which by then serves the later starts and runs on by itself.
        # (Every step between is covered by the unit tests of recovery.)
        steps = {"stage": CURRENT_VERSION, "switch": CURRENT_VERSION, "confirmed": CURRENT_VERSION,
                 "committed": NEXT_VERSION}
        for step, survivor in steps.items():
            with self.subTest(step=step):
                server = self.release(package=package)
                p = self.run_installed(prefix, env={"BRENVOLTA_TEST_UPDATE_FAULT": f"crash:{step}"})
                self.assertEqual(p.wait_exit(120), -signal.SIGKILL)
                self.fresh_server(server)
                survivor_exe = str(root / "versions" / survivor / "bin" / "brenvolta")
                if survivor == CURRENT_VERSION:
                    # A new version that did not take over gives up.
                    wait_until(lambda: not [w for w in find_windows(WINDOW_TITLE)], what="no window left")
                    again = self.run_installed(prefix)
                    again.main_window()
                    self.assertEqual(os.readlink(root / "current"), f"versions/{survivor}")
                    wait_until(lambda: exe_of(again.proc.pid) == survivor_exe, what=f"version {survivor} running")
                    self.assertEqual(snapshot(prefix), old)
                    again.stop()
                    continue
                window = self.new_version_window(prefix)
                again = self.run_installed(prefix, args=["brenvolta://burst/1"])
                self.assertEqual(again.wait_exit(60), 0)
                wait_until(lambda: len(p.lines_matching(burst(1))) == 2, what="the link opened in the new version")
                self.assertEqual(find_windows(WINDOW_TITLE), window)
                self.assertEqual(os.readlink(root / "current"), f"versions/{survivor}")
                self.assertEqual(sorted(os.listdir(root / "versions")), [NEXT_VERSION])
                self.assertEqual(sorted(os.listdir(root)), ["current", "installation", "versions"])

    def waiting_installation(self, current: str, waiting: str) -> Path:
        """An installation whose `current` is `current`, with the next
        release's tree placed as `waiting` and recorded to start later."""
        prefix = self.install(f"prefix-{current}-{waiting}")
        root = prefix / "lib" / "brenvolta"
        unpacked = self.sandbox.root / f"unpacked-{current}-{waiting}"
        unpacked.mkdir()
        subprocess.run(["tar", "-xzf", str(NEXT_TARBALL), "-C", str(unpacked)], check=True)
        next_tree = unpacked / "lib" / "brenvolta" / "versions" / NEXT_VERSION
        for version in {current, waiting} - {CURRENT_VERSION}:
            shutil.copytree(next_tree, root / "versions" / version, symlinks=True)
        os.symlink(f"versions/{current}", root / "current-new")
        os.rename(root / "current-new", root / "current")
        (root / "update-pending").write_text(f"next {waiting}\n")
        return prefix

    def test_a_waiting_version_starts_only_when_newer_and_takes_the_later_starts_along(self):
        # Newer: the start that switches to it serves the socket first; a
        # later start meanwhile is held and handled by the new version.
        prefix = self.waiting_installation(CURRENT_VERSION, NEXT_VERSION)
        root = prefix / "lib" / "brenvolta"
        go_on = self.sandbox.root / "go-on"
        first = self.run_installed(prefix, args=["brenvolta://burst/1"],
                                   env={"BRENVOLTA_TEST_UPDATE_FAULT": f"hold:confirmed:{go_on}"})
        window = self.new_version_window(prefix)
        accepted = self.accepted_later_starts()
        later = self.run_installed(prefix, args=["brenvolta://burst/2"])
        wait_until(lambda: self.accepted_later_starts() > accepted, what="the later start taken")
        self.assertIsNone(later.proc.poll())
        go_on.touch()
        self.assertEqual(first.wait_exit(120), 0, first.stderr)
        self.assertEqual(later.wait_exit(120), 0, later.stderr)
        wait_until(lambda: len(first.lines_matching(burst(1))) == 1 and len(first.lines_matching(burst(2))) == 2,
                   what="both links opened in the new version")
        self.assertEqual(later.lines_matching(burst(2)), [])
        self.assertEqual(find_windows(WINDOW_TITLE), window)
        self.assertEqual(os.readlink(root / "current"), f"versions/{NEXT_VERSION}")
        self.assertFalse(os.path.lexists(root / "update-pending"))
        self.end_all()

        # Not newer (another user of the installation updated past it): it is
        # dropped, record and tree, and the current version runs.
        newest = "0.3.0"
        prefix = self.waiting_installation(newest, NEXT_VERSION)
        root = prefix / "lib" / "brenvolta"
        p = self.run_installed(prefix)
        p.main_window()
        self.assertEqual(exe_of(p.proc.pid), str(root / "versions" / newest / "bin" / "brenvolta"))
        self.assertEqual(os.readlink(root / "current"), f"versions/{newest}")
        self.assertEqual(sorted(os.listdir(root / "versions")), [newest])
        self.assertFalse(os.path.lexists(root / "update-pending"))
        self.assertEqual(p.lines_matching(UPDATER_LINE, "stderr"), [])

if __name__ == "__main__":
    unittest.main()
