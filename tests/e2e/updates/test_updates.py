"""Background updates against a loopback release server, with packages signed
in the test by the real minisign tool."""

import base64
import io
import os
import shutil
import subprocess
import tarfile
import time
import unittest
from pathlib import Path

from bvtest import (BUILD_DIR, BIN, UPDATE_HOST, UPDATE_PORT, E2ETestCase, Response, wait_until)

TEST_KEY = BUILD_DIR / "e2e-keys" / "test.key"
MANIFEST_PATH = "/desktop/latest.json"
PACKAGE_PATH = "/packages/brenvolta.tar.gz"
UPDATER_LINE = r"^\[updater\] "


def sign(data: bytes, folder: Path, comment: str, key: Path = TEST_KEY) -> str:
    """Base64 of the minisign signature file of `data`."""
    folder.mkdir(parents=True, exist_ok=True)
    blob, sig = folder / "blob", folder / "blob.minisig"
    blob.write_bytes(data)
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(blob), "-x", str(sig), "-t", comment],
                   check=True, capture_output=True, input=b"")
    return base64.b64encode(sig.read_bytes()).decode()


def manifest(version: str, signature: str = "", url: str = "") -> str:
    import json
    return json.dumps({
        "version": version, "notes": "Neue Version", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-x86_64": {"url": url or f"http://{UPDATE_HOST}:{UPDATE_PORT}{PACKAGE_PATH}",
                                       "signature": signature}},
    })


def package_tree(files: dict) -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, (data, mode) in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class UpdateTest(E2ETestCase):
    def release(self, version="0.2.0", package=b"x" * 100, comment=None, package_response=None, key=TEST_KEY,
                manifest_text=None):
        sig = sign(package, self.sandbox.root / "sig", comment or f"version:{version} file:brenvolta.tar.gz", key)
        routes = {
            MANIFEST_PATH: Response(200, manifest_text if manifest_text is not None else manifest(version, sig),
                                    content_type="application/json"),
            PACKAGE_PATH: package_response or Response(200, package, content_type="application/octet-stream"),
        }
        return self.serve(UPDATE_HOST, UPDATE_PORT, routes)

    def package_requested(self, server):
        return any(r.path == PACKAGE_PATH for r in server.requests)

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
            self.assertFalse(self.package_requested(server))
        self.assertIsNone(program.proc.poll())

    def test_no_update_for_same_older_or_prerelease_versions(self):
        for version in ("0.1.1", "0.1.0", "0.1.1-beta.1"):
            with self.subTest(version=version):
                server = self.release(version)
                p = self.start()
                self.assert_silent(p, server)
                p.stop()
                server.stop()
                self._servers.remove(server)

    def test_unreachable_endpoint_is_silent(self):
        self.assert_silent(self.start())

    def test_malformed_manifest_is_silent(self):
        server = self.release(manifest_text='{"version": "0.2.0", "platforms": []}')
        self.assert_silent(self.start(), server)

    def test_progress_lines_follow_the_chunks(self):
        package = bytes(range(100))
        self.release(package=package, package_response=Response(
            200, chunks=[package[:60], package[60:]], headers={"Content-Length": "100"},
            content_type="application/octet-stream"))
        p = self.start()
        p.wait_line(r"^\[updater\] Update 0\.2\.0 available \(current: 0\.1\.1\)$")
        p.wait_line(r"^\[updater\] Update download finished, installing\.\.\.$")
        progress = p.lines_matching(r"^\[updater\] Downloaded ")
        self.assertEqual(progress, ["[updater] Downloaded +60 bytes (total: Some(100))",
                                    "[updater] Downloaded +40 bytes (total: Some(100))"])
        # A valid signature over something that is not a package: the install fails.
        p.wait_line(r"^\[updater\] Update installation failed: ", "stderr")
        self.assertIsNone(p.proc.poll())

    def test_total_from_content_length_header(self):
        # A value beyond 64 bits cannot be a total; a leading plus sign is a
        # valid decimal.
        for header, expected in ((None, "None"), ("18446744073709551616", "None"), ("+100", "Some(100)")):
            with self.subTest(header=header):
                package = b"y" * 100
                headers = {"Content-Length": header} if header else {}
                server = self.release(package=package, package_response=Response(
                    200, chunks=[package], headers=headers, content_type="application/octet-stream"))
                p = self.start()
                p.wait_line(r"^\[updater\] Update download finished")
                progress = p.lines_matching(r"^\[updater\] Downloaded ")
                self.assertTrue(progress)
                for line in progress:
                    self.assertTrue(line.endswith(f"(total: {expected})"), line)
                p.stop()
                server.stop()
                self._servers.remove(server)

    def test_garbled_content_length_fails_the_download(self):
        # The HTTP client refuses a response whose length is not a number at
        # all (letters, a minus sign): the download fails before any chunk.
        self.release(package_response=Response(200, chunks=[b"y" * 100], headers={"Content-Length": "abc"},
                                               content_type="application/octet-stream"))
        p = self.start()
        p.wait_line(r"^\[updater\] Update installation failed: error sending request$", "stderr")
        self.assertEqual(p.lines_matching(r"^\[updater\] (Downloaded|Update download finished)"), [])

    def test_package_not_found(self):
        self.release(package_response=Response(404, "missing", content_type="text/plain"))
        p = self.start()
        p.wait_line(r"^\[updater\] Update 0\.2\.0 available")
        p.wait_line(r"^\[updater\] Update installation failed: `Download request failed with status: 404 Not Found`$",
                    "stderr")
        self.assertEqual(p.lines_matching(r"^\[updater\] (Downloaded|Update download finished)"), [])

    def test_empty_body(self):
        self.release(package=b"", package_response=Response(200, b"", content_type="application/octet-stream"))
        p = self.start()
        p.wait_line(r"^\[updater\] Update download finished, installing\.\.\.$")
        p.wait_line(r"^\[updater\] Update installation failed: ", "stderr")
        self.assertEqual(p.lines_matching(r"^\[updater\] Downloaded "), [])

    def test_bad_signatures_are_refused(self):
        other = self.sandbox.root / "other-key"
        other.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(other / "k.pub"), "-s", str(other / "k.key")],
                       check=True, capture_output=True)
        package = b"z" * 64
        cases = {
            "wrong key": dict(key=other / "k.key"),
            "tampered": dict(package_response=Response(200, b"Z" + package[1:], content_type="application/octet-stream")),
            "other version": dict(comment="version:0.1.9"),
        }
        for name, kw in cases.items():
            with self.subTest(case=name):
                server = self.release(package=package, **kw)
                p = self.start()
                p.wait_line(r"^\[updater\] Update download finished")
                m = p.wait_line(r"^\[updater\] Update installation failed: (.*)$", "stderr")
                self.assertIn("signature", m.group(1))
                self.assertIsNone(p.proc.poll())
                p.stop()
                server.stop()
                self._servers.remove(server)

    def test_dropped_connection(self):
        package = b"d" * 200000
        self.release(package=package, package_response=Response(
            200, package, headers={"Content-Length": str(len(package))}, drop_after=70000,
            content_type="application/octet-stream"))
        p = self.start()
        p.wait_line(r"^\[updater\] Update installation failed: ", "stderr")
        self.assertTrue(p.lines_matching(r"^\[updater\] Downloaded "))
        self.assertEqual(p.lines_matching(r"^\[updater\] Update download finished"), [])

    def test_successful_install_starts_the_new_version(self):
        prefix = self.sandbox.root / "install"
        (prefix / "bin").mkdir(parents=True)
        installed = prefix / "bin" / "brenvolta"
        shutil.copy2(BIN, installed)
        marker = self.sandbox.root / "new-version-started"
        new_exe = f'#!/bin/sh\necho "$0" > "{marker}"\n'.encode()
        package = package_tree({
            "bin/brenvolta": (new_exe, 0o755),
            "share/applications/brenvolta.desktop": (b"[Desktop Entry]\nName=brenvolta\n", 0o644),
        })
        self.release(package=package)
        # A restored geometry: setup then writes nothing, so any later write
        # would come from an exit path that must not run.
        state = self.sandbox.window_state_file
        state.parent.mkdir(parents=True, exist_ok=True)
        state.write_text('{\n  "x": 10,\n  "y": 20,\n  "width": 1000,\n  "height": 700,\n  "maximized": false\n}')
        before = state.read_bytes()
        from bvtest import Program
        p = Program(self.sandbox, binary=str(installed))
        self._programs.append(p)
        self.assertEqual(p.wait_exit(120), 0)
        wait_until(lambda: marker.exists(), what="the new version to start")
        self.assertEqual(marker.read_text().strip(), str(installed))
        self.assertEqual(installed.read_bytes(), new_exe)
        self.assertTrue((prefix / "share" / "applications" / "brenvolta.desktop").exists())
        self.assertEqual(state.read_bytes(), before)
        self.assertFalse(any(prefix.glob(".brenvolta-update-*")))


if __name__ == "__main__":
    unittest.main()
