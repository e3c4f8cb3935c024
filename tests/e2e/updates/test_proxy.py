"""The program's own requests take the desktop's proxy settings: the release
manifest, the update package and an API PDF export go through a recording
proxy set in GNOME's settings (GLib's keyfile backend in the test's own
folders) or in the *_proxy variables, and go direct for the hosts the
settings leave out.

One program per case, started from an installed release (the updater
downloads only for such an installation) on a page that clicks an export
link; the package is refused after its download, which ends the case."""

import os
import re
import select
import signal
import socket
import subprocess
import threading
import unittest

from bvtest import (API_HOST, API_ORIGIN, API_PORT, BUILD_DIR, UPDATE_HOST, UPDATE_PORT, WEB_APP_HOST,
                    WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Program, Response, wait_until)
from test_updates import FAILED_LINE, MANIFEST_PATH, NEXT_VERSION, PACKAGE_PATH, TARBALL, TARGET, manifest, sign

TLS_DIR = BUILD_DIR / "e2e-keys" / "tls"
PROXY_HOST, PROXY_PORT = "127.0.0.5", 47890
EXPORT_PATH = "/export/report"
PAGE = f"""<a id="export" href="{API_ORIGIN}{EXPORT_PATH}?output=pdf">PDF</a>
<script>setTimeout(function () {{ document.getElementById("export").click(); }}, 0);</script>"""

# What the proxy is asked for when the program's requests go through it.
THROUGH = [("GET", f"http://{UPDATE_HOST}:{UPDATE_PORT}{MANIFEST_PATH}"),
           ("GET", f"http://{UPDATE_HOST}:{UPDATE_PORT}{PACKAGE_PATH}"),
           ("CONNECT", f"{API_HOST}:{API_PORT}")]
PROXY_URL = f"http://{PROXY_HOST}:{PROXY_PORT}"


def gnome_settings(ignore_hosts) -> str:
    """org.gnome.system.proxy in GLib's keyfile settings backend."""
    hosts = ", ".join(f"'{h}'" for h in ignore_hosts)
    return (f"[system/proxy]\nmode='manual'\nignore-hosts={'[' + hosts + ']' if hosts else '@as []'}\n\n"
            f"[system/proxy/http]\nhost='{PROXY_HOST}'\nport={PROXY_PORT}\n\n"
            f"[system/proxy/https]\nhost='{PROXY_HOST}'\nport={PROXY_PORT}\n")


# name, GNOME settings (ignore-hosts) or None, environment, through the proxy
CASES = [
    ("gnome", [], {}, True),
    ("gnome, hosts ignored", [UPDATE_HOST, API_HOST], {}, False),
    ("variables", None, {"http_proxy": PROXY_URL, "https_proxy": PROXY_URL}, True),
    ("variables, hosts ignored", None,
     {"http_proxy": PROXY_URL, "https_proxy": PROXY_URL, "no_proxy": f"{UPDATE_HOST},{API_HOST}"}, False),
]


class RecordingProxy:
    """An HTTP proxy that notes what it is asked for (absolute-form requests
    and CONNECT tunnels) and relays the bytes."""

    def __init__(self, host: str, port: int):
        self.seen: list[tuple[str, str]] = []
        self._lock = threading.Lock()
        self._sock = socket.create_server((host, port), reuse_port=False)
        self._stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def records(self):
        with self._lock:
            return list(self.seen)

    def clear(self):
        with self._lock:
            self.seen.clear()

    def stop(self):
        self._stopping = True
        self._sock.close()

    def _accept(self):
        while not self._stopping:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client: socket.socket):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(65536)
                if not data:
                    return
                head += data
            line, _, rest = head.partition(b"\r\n")
            method, target, version = line.decode("latin-1").split(" ", 2)
            with self._lock:
                self.seen.append((method, target))
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                upstream = socket.create_connection((host, int(port)))
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                first = head.split(b"\r\n\r\n", 1)[1]
            else:
                m = re.match(r"http://([^/:]+)(?::(\d+))?(/.*)?$", target)
                upstream = socket.create_connection((m.group(1), int(m.group(2) or 80)))
                first = f"{method} {m.group(3) or '/'} {version}\r\n".encode("latin-1") + rest
            with upstream:
                upstream.sendall(first)
                self._relay(client, upstream)

    @staticmethod
    def _relay(a: socket.socket, b: socket.socket):
        peers = {a: b, b: a}
        while True:
            ready, _, _ = select.select(list(peers), [], [], 120)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                peers[s].sendall(data)


class ProxyTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        cert, key = TLS_DIR / "server.crt", TLS_DIR / "server.key"
        if not cert.exists() or not TARBALL.exists():
            self.skipTest("the end-to-end test certificates or release tarball were not made")
        self.proxy = RecordingProxy(PROXY_HOST, PROXY_PORT)
        self.addCleanup(self.proxy.stop)
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=PAGE)})
        self.api = self.serve(API_HOST, API_PORT, {EXPORT_PATH: Response(body=b"%PDF-1.4\n", content_type="text/plain")},
                              certfile=cert, keyfile=key)
        # Signed, but no release: it is refused once it is downloaded.
        package = b"not a release"
        signature = sign(package, self.sandbox.root / "sig",
                         f"version:{NEXT_VERSION} platform:{TARGET} file:brenvolta.tar.gz")
        self.releases = self.serve(UPDATE_HOST, UPDATE_PORT, {
            MANIFEST_PATH: Response(body=manifest(NEXT_VERSION, signature), content_type="application/json"),
            PACKAGE_PATH: Response(body=package, content_type="application/octet-stream"),
        })
        self.prefix = self.sandbox.root / "prefix"
        self.prefix.mkdir()
        subprocess.run(["tar", "-xzf", str(TARBALL), "-C", str(self.prefix)], check=True)

    def run_installed(self, env) -> Program:
        p = Program(self.sandbox, binary=str(self.prefix / "bin" / "brenvolta"), env=env)
        self._programs.append(p)
        self.addCleanup(self._end_group, p.proc.pid)
        return p

    @staticmethod
    def _end_group(group: int):
        # What the program may have started runs in its process group.
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def test_requests_follow_the_desktop_proxy_settings(self):
        keyfile = self.sandbox.config / "glib-2.0" / "settings" / "keyfile"
        keyfile.parent.mkdir(parents=True, exist_ok=True)
        # No proxy of the environment this test runs in.
        cleared = {k: None for k in os.environ if k.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        for name, ignore_hosts, variables, through in CASES:
            with self.subTest(name):
                self.proxy.clear()
                self.api.requests.clear()
                self.releases.requests.clear()
                env = {**cleared, "BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/", **variables}
                if ignore_hosts is not None:
                    keyfile.write_text(gnome_settings(ignore_hosts))
                    env.update({"GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME"})
                p = self.run_installed(env)
                try:
                    p.wait_line(FAILED_LINE, "stderr")
                    wait_until(lambda: any(r.path.startswith(EXPORT_PATH) for r in self.api.requests),
                               what="the export request")
                    paths = [r.path for r in self.releases.requests]
                    self.assertIn(MANIFEST_PATH, paths)
                    self.assertIn(PACKAGE_PATH, paths)
                    records = self.proxy.records()
                    if through:
                        for record in THROUGH:
                            self.assertIn(record, records)
                    else:
                        self.assertEqual(records, [])
                finally:
                    # The next case's program must not find this one running.
                    p.stop()


if __name__ == "__main__":
    unittest.main()
