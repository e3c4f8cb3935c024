"""Downloads in the real program: an ordinary download is staged in
pending-downloads and moved where the user chooses (or deleted when the
dialog is cancelled), one whose body is cut short fails and is deleted, and
each download keeps its own name; blob downloads of the web application reach the chosen
file byte for byte, up to 100 MiB, and a larger payload is refused."""

import ctypes
import fcntl
import gzip
import hashlib
import os
import random
import re
import signal
import threading
import unittest
import urllib.parse
import zlib

from bvtest import (DEADLINE, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response,
                    cancel_in_save_dialog, choose_in_save_dialog, close_window, find_windows, focus, save_dialog,
                    wait_until, window_geometry, xdotool)

JS = r"^\[desktop\]\[js\] "
CSV = "Personalnummer;Name;Stunden\n1001;Erika Mustermann;168.50\n"
PDF = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
ATTACHMENT = "Datum;Stunden\n2024-05-02;8\n" * 50

# The download pattern of the local test page (a synthetic anchor with a blob
# URL), run on load. `revoke` is how long the page keeps the URL alive.
SYNTHETIC = """<script>
function syntheticDownload(content, type, filename, revoke) {
  var blob = new Blob([content], { type: type });
  var anchor = document.createElement("a");
  var url = URL.createObjectURL(blob);
  anchor.href = url;
  anchor.download = filename;
  anchor.click();
  setTimeout(function () { URL.revokeObjectURL(url); }, revoke);
}
</script>"""

CSV_PAGE = SYNTHETIC + """<script>
syntheticDownload(%s, "text/csv;charset=utf-8", "EXTF_brenvolta_spike.csv", 10000);
</script>""" % repr(CSV)

PDF_PAGE = SYNTHETIC + """<script>
syntheticDownload(%s, "application/pdf", "Monatsbericht_Spike.pdf", 0);
</script>""" % repr(PDF)

# n bytes of the pattern (i * 7 + 3) mod 256.
def pattern(n: int) -> bytes:
    block = bytes((i * 7 + 3) % 256 for i in range(256))
    return (block * (n // 256 + 1))[:n]

BIG_PAGE = SYNTHETIC + """<script>
var n = Number(new URLSearchParams(location.search).get("n"));
var bytes = new Uint8Array(n);
for (var i = 0; i < n; i++) bytes[i] = (i * 7 + 3) & 255;
syntheticDownload(bytes, "application/octet-stream", "gross.bin", 0);
</script>"""


def link_page(href: str) -> str:
    """A page that follows a link to `href` as soon as it has loaded."""
    return f"""<a id="file" href="{href}">Export</a><script>
setTimeout(function () {{ document.getElementById("file").click(); }}, 0);
</script>"""


ATTACHMENT_PAGE = link_page("/files/export")

# A blob download of the web application named by the page's query.
NAMED_BLOB_PAGE = SYNTHETIC + """<script>
syntheticDownload("Stunden", "text/plain", new URLSearchParams(location.search).get("name"), 10000);
</script>"""

# Names that cannot stand as they are: bidirectional controls that make
# "exe.pdf" show as "pdf.exe", and names longer than a file system takes.
# (case, the name the server or page gives, the name offered and saved)
LONG_STEM = "Abrechnung " + "\u00e4" * 150  # 311 bytes
MENDED_NAMES = [
    ("native-bidi", "native", "Rechnung\u202efdp.exe", "Rechnung_fdp.exe"),
    ("native-isolates", "native", "\u2067Lohn\u2069\u200f.csv", "_Lohn__.csv"),
    ("native-long", "native", LONG_STEM + ".csv", LONG_STEM[:11] + "\u00e4" * 120 + ".csv"),
    ("blob-bidi", "blob", "Rechnung\u202efdp.exe", "Rechnung_fdp.exe"),
    ("blob-long", "blob", LONG_STEM + ".csv", LONG_STEM[:11] + "\u00e4" * 120 + ".csv"),
]
# A name of 250 bytes: with the staged file's time and counter and the
# engine's ".wkdownload" it would pass what a file name may hold.
LONG_NAME = "Stundenzettel " + "x" * 232 + ".csv"
SLOW_BODY = (ATTACHMENT * 40).encode()
# A file of the engine's sizes: its body outlasts what the engine reads
# ahead, and a cut leaves a good part of it missing.
WHOLE = pattern(300000)
CUT_AT = 40000
# Bytes that do not compress: sent gzip-encoded, the announced (encoded)
# length is larger than the file.
NOISE = random.Random(7).randbytes(100000)


def brotli(data: bytes) -> bytes:
    """`data` Brotli-compressed by the system's encoder library."""
    encoder = ctypes.CDLL("libbrotlienc.so.1")
    size = ctypes.c_size_t(len(data) + 1024)
    out = ctypes.create_string_buffer(size.value)
    assert encoder.BrotliEncoderCompress(5, 22, 0, ctypes.c_size_t(len(data)), data, ctypes.byref(size), out)
    return out.raw[:size.value]


# A file that compresses to about a third: cut in its encoded form, a good
# part of it is missing.
rng = random.Random(11)
TEXT = "".join(f"{i};{rng.randint(0, 10**9)};{rng.choice(['Erika', 'Max', 'Lena'])}\n"
               for i in range(14000)).encode()
CODED = {"gzip": gzip.compress(TEXT, mtime=0), "deflate": zlib.compress(TEXT), "br": brotli(TEXT)}


# Stands for "a part of TEXT from its start, not all of it" in the table below.
TEXT_PREFIX = object()


def coded_cut(coding: str) -> dict:
    """TEXT in `coding`, its whole length announced, cut at half of it."""
    body = CODED[coding]
    return {"body": body, "headers": {"Content-Encoding": coding, "Content-Length": str(len(body))},
            "drop_after": len(body) // 2}


def chunked(body: bytes, size: int = 75000, last_chunk: bool = True) -> list[bytes]:
    """`body` in HTTP/1.1 chunked framing, with or without the closing empty chunk."""
    frames = [b"%x\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n" for i in range(0, len(body), size)]
    return frames + [b"0\r\n\r\n"] if last_chunk else frames


def attachment(name: str, headers: dict = {}, **kw) -> Response:
    return Response(content_type="application/octet-stream",
                    headers={"Content-Disposition": f'attachment; filename="{name}"', **headers}, **kw)


LENGTH = {"Content-Length": str(len(WHOLE))}
CHUNKED = {"Transfer-Encoding": "chunked"}

# How a server may end a download's body, and whether the file is saved whole
# or the download fails. The test server closes every connection after its
# answer (Connection: close).
BODY_ENDINGS = [
    # (case, file name, response, the bytes saved or None for a failed download)
    ("length-exact", "exact.bin", {"body": WHOLE}, WHOLE),
    ("length-closed-short", "short.bin", {"body": WHOLE, "headers": LENGTH, "drop_after": CUT_AT}, None),
    ("length-reset", "reset.bin", {"body": WHOLE, "headers": LENGTH, "drop_after": CUT_AT, "reset": True}, None),
    ("gzip-larger-than-file", "noise.bin",
     {"body": gzip.compress(NOISE, mtime=0), "headers": {"Content-Encoding": "gzip"}}, NOISE),
    ("chunked-whole", "chunked.bin", {"chunks": chunked(WHOLE), "headers": CHUNKED}, WHOLE),
    ("chunked-cut-in-a-chunk", "cut.bin",
     {"chunks": chunked(WHOLE)[:2] + [chunked(WHOLE)[2][:1000]], "headers": CHUNKED}, None),
    # Codings the engine does not decode: what arrives is counted as sent.
    ("unknown-coding-short", "custom.bin",
     {"body": WHOLE, "headers": {**LENGTH, "Content-Encoding": "x-custom"}, "drop_after": CUT_AT}, None),
    ("empty-coding-short", "blank.bin",
     {"body": WHOLE, "headers": {**LENGTH, "Content-Encoding": ""}, "drop_after": CUT_AT}, None),
    # The engine's decoder knows "gzip" in small letters only.
    ("capital-gzip-short", "capital.bin",
     {"body": WHOLE, "headers": {**LENGTH, "Content-Encoding": "GZIP"}, "drop_after": CUT_AT}, None),
    ("gzip-whole", "whole.gz.bin", {"body": CODED["gzip"], "headers": {"Content-Encoding": "gzip"}}, TEXT),
    # A decoded body cut short: the engine reports it finished, without an
    # error, and counts only what it decoded; nothing tells (the README says
    # so). What the decoder had is saved.
    ("gzip-short", "gzip.bin", coded_cut("gzip"), TEXT_PREFIX),
    ("deflate-short", "deflate.bin", coded_cut("deflate"), TEXT_PREFIX),
    ("br-short", "br.bin", coded_cut("br"), TEXT_PREFIX),
    # A server that sends a part and then nothing on an open connection.
    ("stalled", "stalled.bin", {"stall": True}, None),
    # A part of a file that nobody asked for.
    ("partial-content", "part.bin",
     {"status": 206, "body": WHOLE[:CUT_AT], "headers": {"Content-Range": f"bytes 0-{CUT_AT - 1}/{len(WHOLE)}"}},
     None),
    # The engine reports a chunked body that ends between chunks as complete
    # and gives nothing to tell it apart (the README says so).
    ("chunked-without-last-chunk", "unended.bin", {"chunks": chunked(WHOLE, last_chunk=False)[:2],
                                                   "headers": CHUNKED}, WHOLE[:150000]),
]

# How long a download may receive nothing, in the tests (the program's own
# limit is a minute).
STALL_MS = 3000
STALL_HOOK = {"BRENVOLTA_TEST_DOWNLOAD_STALL_MS": str(STALL_MS)}
STALLS = 8

# Eight downloads that stall, started at once (each in a frame of its own:
# a second link clicked in one document would replace the first), and then
# the page's own request to its origin, asked again until the test lets it
# through.
STALLING_PAGE = """<script>
var shell = window.__BRENVOLTA_SHELL__;
setTimeout(function () {
  for (var i = 0; i < %d; i++) {
    var frame = document.createElement("iframe");
    frame.src = "/files/haengt/" + i;
    document.body.appendChild(frame);
  }
  function ask() {
    fetch("/after-stalls").then(function (r) { return r.text(); }).then(function (t) {
      if (t === "done") shell.invoke("spike_log", { message: "page request answered" });
      else setTimeout(ask, 200);
    }, function (e) {
      shell.invoke("spike_log", { message: "page request failed: " + e });
      setTimeout(ask, 200);
    });
  }
  ask();
}, 0);
</script>""" % STALLS

# Two downloads of one link. The second is started once the server has the
# first one's request (a click during the first one's navigation would
# replace it); the download attribute makes the engine start each download
# before it has any answer.
TWICE_PAGE = """<a id="a" href="/files/zweimal" download>1</a><a id="b" href="/files/zweimal" download>2</a>
<script>
setTimeout(function () {
  document.getElementById("a").click();
  fetch("/first-asked").then(function () { document.getElementById("b").click(); });
}, 0);
</script>"""

# A child window of the application (as window.open makes one) that downloads.
OPENS_CHILD_PAGE = """<p>main</p><script>
setTimeout(function () { window.open("/child-download", "_blank", "left=40,top=50,width=520,height=410"); }, 0);
</script>"""


def other_windows(program, known) -> list:
    """Visible windows of the program that are neither its main or child
    windows nor among `known` (dialogs have no title of ours)."""
    ids = xdotool("search", "--onlyvisible", "--pid", str(program.proc.pid), check=False).split()
    return [w for w in ids if w not in known and xdotool("getwindowname", w, check=False) != WINDOW_TITLE]


class DownloadsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body="<p>start</p>"),
            "/attachment": Response(body=ATTACHMENT_PAGE),
            "/files/export": Response(body=ATTACHMENT, content_type="text/csv",
                                      headers={"Content-Disposition": 'attachment; filename="Bericht Mai.csv"'}),
            "/csv": Response(body=CSV_PAGE),
            "/pdf": Response(body=PDF_PAGE),
            "/big": Response(body=BIG_PAGE),
            "/attachment-unnamed": Response(body=link_page("/files/leer")),
            "/files/leer": Response(body=ATTACHMENT, content_type="text/csv",
                                    headers={"Content-Disposition": 'attachment; filename=""'}),
            "/attachment-long": Response(body=link_page("/files/lang")),
            "/files/lang": Response(body=ATTACHMENT, content_type="text/csv",
                                    headers={"Content-Disposition": f'attachment; filename="{LONG_NAME}"'}),
            "/opens-child": Response(body=OPENS_CHILD_PAGE),
            "/child-download": Response(body=link_page("/files/langsam")),
            "/files/langsam": lambda request: Response(
                content_type="text/csv", chunks=self.held_back(SLOW_BODY),
                headers={"Content-Disposition": 'attachment; filename="Langsam.csv"',
                         "Content-Length": str(len(SLOW_BODY))}),
            "/twice": Response(body=TWICE_PAGE),
            "/files/zweimal": self.twice,
            "/first-asked": self.first_asked,
            "/stalling": Response(body=STALLING_PAGE),
            "/after-stalls": lambda request: Response(body="done" if self.stalls_over.is_set() else "wait",
                                                      content_type="text/plain"),
        })
        for case, kind, given, _ in MENDED_NAMES:
            if kind == "native":
                self.server.routes[f"/get/{case}"] = Response(body=link_page(f"/files/{case}"))
                self.server.routes[f"/files/{case}"] = Response(
                    body=ATTACHMENT, content_type="text/csv",
                    headers={"Content-Disposition": "attachment; filename*=UTF-8''" + urllib.parse.quote(given)})
            else:
                self.server.routes[f"/get/{case}"] = Response(body=NAMED_BLOB_PAGE)
        for i in range(STALLS):
            self.server.routes[f"/files/haengt/{i}"] = lambda request: self.stalled(f"haengt-{request.path[-1]}.bin")
        for case, name, response, _ in BODY_ENDINGS:
            self.server.routes[f"/get/{case}"] = Response(body=link_page(f"/files/{case}"))
            self.server.routes[f"/files/{case}"] = ((lambda request, name=name: self.stalled(name))
                                                    if response.get("stall") else attachment(name, **response))
        # Set by a test to let a held-back body go on.
        self.release = threading.Event()
        self.second_may_fail = threading.Event()
        self.twice_requests = 0
        self.first_request = threading.Event()
        self.staging = self.sandbox.app_data_dir / "pending-downloads"
        self.stalls_over = threading.Event()
        self.addCleanup(self.release.set)

    def held_back(self, body: bytes):
        """The body's first part at once (more than the engine reads ahead
        before it decides what the response is), the rest once `release` is set."""
        yield body[:32768]
        self.release.wait(DEADLINE)
        yield body[32768:]

    def stalled(self, name: str) -> Response:
        """A part of the body, then nothing on the open connection until `release`."""
        def body():
            yield WHOLE[:CUT_AT]
            self.release.wait(DEADLINE)
        return attachment(name, headers=LENGTH, chunks=body())

    def twice(self, request):
        """The first request of the link is answered, its body held back until
        `release`; the second, once `second_may_fail` is set, is reset before
        any answer."""
        self.twice_requests += 1
        if self.twice_requests == 1:
            self.first_request.set()
            return Response(content_type="application/pdf", chunks=self.held_back(SLOW_BODY),
                            headers={"Content-Disposition": 'attachment; filename="Bericht.pdf"',
                                     "Content-Length": str(len(SLOW_BODY))})
        self.second_may_fail.wait(DEADLINE)
        return Response(reset=True)

    def first_asked(self, request):
        self.first_request.wait(DEADLINE)
        return Response(body="", content_type="text/plain")

    def staged_files(self):
        """The files staged by the program's instances (each in a folder of its own)."""
        if not self.staging.exists():
            return []
        return sorted(f for f in self.staging.glob("*/*") if f.name != ".lock")

    def start_attachment(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/attachment"})
        p.wait_line(r"^\[desktop\]\[download\] Requested source=" + re.escape(f"http://{WEB_APP_HOST}/files/export") +
                    r" filename=Bericht Mai\.csv$")
        # The engine writes beside the staged path first and renames when done;
        # the dialog opens after that.
        save_dialog(p)
        staged = self.staged_files()
        self.assertEqual(len(staged), 1, staged)
        self.assertRegex(staged[0].name, r"^[1-9]\d*-[1-9]\d*-Bericht Mai\.csv$")
        self.assertEqual(staged[0].read_text(), ATTACHMENT)
        return p

    def test_an_attachment_is_staged_then_moved_where_chosen(self):
        p = self.start_attachment()
        target = self.sandbox.home / "Bericht-gespeichert.csv"
        choose_in_save_dialog(p, target)
        p.wait_line(r"^\[desktop\]\[download\] Saved Bericht Mai\.csv$")
        self.assertEqual(target.read_text(), ATTACHMENT)
        self.assertEqual(self.staged_files(), [])

    def test_cancelling_the_dialog_deletes_the_staged_file(self):
        p = self.start_attachment()
        cancel_in_save_dialog(p)
        p.wait_line(r"^\[desktop\]\[download\] Save dialog cancelled for Bericht Mai\.csv$")
        wait_until(lambda: self.staged_files() == [], what="the staged file to go")

    def test_replacing_an_existing_file_asks_first(self):
        p = self.start_attachment()
        # The dialog opens in the program's working folder (the home folder
        # here) with the preset name: accepting it as it stands meets the file.
        target = self.sandbox.home / "Bericht Mai.csv"
        target.write_text("the user's own file")
        chooser = save_dialog(p)
        focus(chooser)
        xdotool("key", "Return")
        confirmation = wait_until(lambda: other_windows(p, {chooser}), what="the question before replacing")[0]
        self.assertEqual(target.read_text(), "the user's own file")
        self.assertEqual(p.lines_matching(r"^\[desktop\]\[download\] Saved "), [])

        # Declined: back in the dialog, nothing written.
        focus(confirmation)
        xdotool("key", "Escape")
        wait_until(lambda: not other_windows(p, {chooser}), what="the question to close")
        self.assertEqual(target.read_text(), "the user's own file")
        # Asked again, and confirmed: replaced.
        focus(chooser)
        xdotool("key", "Return")
        confirmation = wait_until(lambda: other_windows(p, {chooser}), what="the question before replacing")[0]
        focus(confirmation)
        xdotool("key", "Return")
        p.wait_line(r"^\[desktop\]\[download\] Saved Bericht Mai\.csv$")
        self.assertEqual(target.read_text(), ATTACHMENT)

    def test_an_attachment_without_a_name_is_named_after_its_url(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/attachment-unnamed"})
        p.wait_line(r"^\[desktop\]\[download\] Requested source=" + re.escape(f"http://{WEB_APP_HOST}/files/leer") +
                    r" filename=leer$")
        cancel_in_save_dialog(p)
        p.wait_line(r"^\[desktop\]\[download\] Save dialog cancelled for leer$")

    def test_a_long_name_is_staged_shortened_and_offered_whole(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/attachment-long"})
        p.wait_line(r"^\[desktop\]\[download\] Requested source=.* filename=" + re.escape(LONG_NAME) + "$")
        dialog = save_dialog(p)
        staged = self.staged_files()
        self.assertEqual(len(staged), 1, staged)
        self.assertLessEqual(len(staged[0].name.encode()) + len(".wkdownload"), 255)
        self.assertEqual(staged[0].read_text(), ATTACHMENT)
        # The preset name is the whole name: accepting the dialog as it opens
        # (in the program's working folder, the home) saves under it.
        focus(dialog)
        xdotool("key", "Return")
        p.wait_line(r"^\[desktop\]\[download\] Saved " + re.escape(LONG_NAME) + "$")
        self.assertEqual((self.sandbox.home / LONG_NAME).read_text(), ATTACHMENT)
        self.assertEqual(self.staged_files(), [])

    def test_names_are_mended_before_they_are_offered(self):
        for case, kind, given, offered in MENDED_NAMES:
            with self.subTest(case):
                self.assertLessEqual(len(offered.encode()), 255)
                url = f"{WEB_APP_ORIGIN}/get/{case}?" + urllib.parse.urlencode({"name": given})
                p = self.start(env={"BRENVOLTA_APP_URL": url})
                try:
                    if kind == "native":
                        # Accepting the dialog as it opens (in the program's
                        # working folder, the home) saves under the offered name.
                        focus(save_dialog(p))
                        xdotool("key", "Return")
                        p.wait_line(r"^\[desktop\]\[download\] Saved " + re.escape(offered) + "$")
                        self.assertEqual((self.sandbox.home / offered).read_text(), ATTACHMENT)
                    else:
                        # The blob's dialog opens as the window comes up, which
                        # may take the focus back: the target is typed.
                        choose_in_save_dialog(p, self.sandbox.home / f"{case}.txt")
                        p.wait_line(r"^\[desktop\]\[blob-download\] Saved " + re.escape(offered) + "$")
                        self.assertEqual((self.sandbox.home / f"{case}.txt").read_text(), "Stunden")
                finally:
                    p.stop()

    def test_a_child_window_closed_during_its_download_still_saves_it(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/opens-child"})
        p.wait_line(r"^\[desktop\]\[download\] Requested source=.*/files/langsam filename=Langsam\.csv$")
        windows = wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 2 and
                             find_windows(WINDOW_TITLE, p.proc.pid), what="the main and the child window")
        child = [w for w in windows if window_geometry(w)[2:] == (520, 410)]
        self.assertEqual(len(child), 1, [window_geometry(w) for w in windows])
        close_window(child[0])
        wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 1, what="the child window to close")
        self.release.set()

        target = self.sandbox.home / "langsam.csv"
        choose_in_save_dialog(p, target)
        p.wait_line(r"^\[desktop\]\[download\] Saved Langsam\.csv$")
        self.assertEqual(target.read_bytes(), SLOW_BODY)
        self.assertEqual(self.staged_files(), [])

    def test_a_body_cut_short_is_a_failed_download(self):
        for case, name, _, saved in BODY_ENDINGS:
            with self.subTest(case):
                p = self.start(env={"BRENVOLTA_APP_URL": f"{WEB_APP_ORIGIN}/get/{case}", **STALL_HOOK})
                try:
                    self.check_body_ending(p, case, name, saved)
                finally:
                    # One program at a time: a second start would hand over to it.
                    p.stop()

    def check_body_ending(self, p, case, name, saved):
        source = re.escape(f"http://{WEB_APP_HOST}/files/{case}")
        # Earlier cases may have left files: this case's staged (or partial) file.
        staged = lambda: [f for f in self.staged_files() if name in f.name]
        p.wait_line(r"^\[desktop\]\[download\] Requested source=" + source + " ")
        if saved is None:
            p.wait_line(r"^\[desktop\]\[download\] Failed source=" + source + "$", stream="stderr")
            wait_until(lambda: staged() == [], what="the staged file to go")
            self.assertEqual(p.lines_matching(r"^\[desktop\]\[download\] (Saved|Save dialog)"), [])
        else:
            target = self.sandbox.home / f"{case}.bin"
            choose_in_save_dialog(p, target)
            p.wait_line(r"^\[desktop\]\[download\] Saved ")
            if saved is TEXT_PREFIX:
                data = target.read_bytes()
                self.assertTrue(0 < len(data) < len(TEXT) and TEXT.startswith(data), len(data))
            else:
                self.assertEqual(target.read_bytes(), saved)
            self.assertEqual(p.lines_matching(r"^\[desktop\]\[download\] Failed", stream="stderr"), [])
            self.assertEqual(staged(), [])

    def test_stalled_downloads_fail_and_give_their_connections_back(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/stalling", **STALL_HOOK})
        failed = r"^\[desktop\]\[download\] Failed source=" + re.escape(f"http://{WEB_APP_HOST}/files/haengt/")
        wait_until(lambda: len(p.lines_matching(failed, stream="stderr")) == STALLS, timeout=DEADLINE,
                   what="every stalled download to fail")
        # Each reached the server (the later ones once the first had given
        # their connections back), and none left a file or opened a dialog.
        asked = {r.path for r in self.server.requests if r.path.startswith("/files/haengt/")}
        self.assertEqual(asked, {f"/files/haengt/{i}" for i in range(STALLS)})
        wait_until(lambda: self.staged_files() == [], what="the staged files to go")
        self.assertEqual(p.lines_matching(r"^\[desktop\]\[download\] (Saved|Save dialog)"), [])
        # Afterwards the page's own requests get through.
        self.stalls_over.set()
        p.wait_line(JS + r"page request answered$")

    def test_staged_files_no_running_instance_owns_go_at_the_next_start(self):
        p = self.start_attachment()
        left = self.staged_files()
        # Ended abruptly with the save dialog open (SIGTERM would close the
        # dialog as cancelled, and the staged file with it).
        os.killpg(p.proc.pid, signal.SIGKILL)
        p.stop()
        self.assertTrue(left[0].exists())
        # What another running instance is saving: its folder, locked as the
        # program locks its own (the lock is this test's, a process of its own).
        other = self.staging / "instance-running"
        other.mkdir()
        (other / "1-1-Offen.csv").write_text("in use")
        lock = os.open(other / ".lock", os.O_RDONLY | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        # A folder whose owner cannot be told (no lock file), and a file outside any.
        unknown = self.staging / "instance-unknown"
        unknown.mkdir()
        (unknown / "2-2-Unklar.csv").write_text("owner unknown")
        (self.staging / "3-3-Alt.csv").write_text("older")

        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/attachment"})
        p.wait_line(r"^\[desktop\]\[download\] Requested source=")
        save_dialog(p)
        self.assertFalse(left[0].parent.exists())
        kept = {f.relative_to(self.staging).as_posix() for f in self.staging.rglob("*") if f.is_file()}
        new = [f for f in kept if f.endswith("Bericht Mai.csv")]
        self.assertEqual(len(new), 1, kept)
        own = new[0].split("/")[0]
        self.assertEqual(kept - set(new), {f"{own}/.lock", "instance-running/.lock", "instance-running/1-1-Offen.csv",
                                           "instance-unknown/2-2-Unklar.csv", "3-3-Alt.csv"})

    def test_a_download_failing_before_its_answer_leaves_the_other_its_name(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/twice"})
        source = re.escape(f"http://{WEB_APP_HOST}/files/zweimal")
        p.wait_line(r"^\[desktop\]\[download\] Requested source=" + source + r" filename=Bericht\.pdf$")
        self.second_may_fail.set()
        p.wait_line(r"^\[desktop\]\[download\] Failed source=" + source + "$", stream="stderr")
        self.release.set()
        target = self.sandbox.home / "bericht.pdf"
        choose_in_save_dialog(p, target)
        p.wait_line(r"^\[desktop\]\[download\] Saved Bericht\.pdf$")
        self.assertEqual(target.read_bytes(), SLOW_BODY)
        self.assertEqual(self.staged_files(), [])
        self.assertEqual(len(p.lines_matching(r"^\[desktop\]\[download\] Requested ")), 1)

    def test_csv_blob_reaches_the_chosen_file(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/csv"})
        target = self.sandbox.home / "datev.csv"
        choose_in_save_dialog(p, target)
        p.wait_line(r"^\[desktop\]\[blob-download\] Saved EXTF_brenvolta_spike\.csv$")
        p.wait_line(JS + r"Blob/data download saved: EXTF_brenvolta_spike\.csv$")
        self.assertEqual(target.read_bytes(), CSV.encode())

    def test_pdf_blob_revoked_at_once_reaches_the_chosen_file(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/pdf"})
        target = self.sandbox.home / "bericht.pdf"
        choose_in_save_dialog(p, target)
        p.wait_line(r"^\[desktop\]\[blob-download\] Saved Monatsbericht_Spike\.pdf$")
        self.assertEqual(target.read_bytes(), PDF.encode())

    def test_cancelled_blob_writes_nothing(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/csv"})
        cancel_in_save_dialog(p)
        p.wait_line(r"^\[desktop\]\[blob-download\] Cancelled for EXTF_brenvolta_spike\.csv$")
        p.wait_line(JS + r"Blob/data download cancelled: EXTF_brenvolta_spike\.csv$")

    def test_a_100_mib_blob_saves(self):
        n = 100 * 1024 * 1024
        p = self.start(env={"BRENVOLTA_APP_URL": f"{WEB_APP_ORIGIN}/big?n={n}"})
        target = self.sandbox.home / "gross.bin"
        choose_in_save_dialog(p, target, timeout=180)
        p.wait_line(r"^\[desktop\]\[blob-download\] Saved gross\.bin$", timeout=180)
        self.assertEqual(target.stat().st_size, n)
        self.assertEqual(hashlib.sha256(target.read_bytes()).hexdigest(), hashlib.sha256(pattern(n)).hexdigest())

    def test_a_larger_blob_is_refused_without_a_dialog(self):
        n = 100 * 1024 * 1024 + 12  # its Base64 text is 139,810,152 characters
        p = self.start(env={"BRENVOLTA_APP_URL": f"{WEB_APP_ORIGIN}/big?n={n}"})
        p.wait_line(JS + r"Blob download error: Download payload exceeds 100 MiB safety limit$", timeout=180)
        self.assertEqual(p.lines_matching(r"^\[desktop\]\[blob-download\] "), [])


if __name__ == "__main__":
    unittest.main()
