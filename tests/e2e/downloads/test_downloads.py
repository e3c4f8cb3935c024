"""Downloads in the real program: an ordinary download is staged in
pending-downloads and moved where the user chooses (or deleted when the
dialog is cancelled); blob downloads of the web application reach the chosen
file byte for byte, up to 100 MiB, and a larger payload is refused."""

import hashlib
import re
import unittest

from bvtest import (DEADLINE, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response,
                    cancel_in_save_dialog, choose_in_save_dialog, save_dialog, wait_until, xdotool)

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

ATTACHMENT_PAGE = """<a id="file" href="/files/export">Export</a><script>
setTimeout(function () { document.getElementById("file").click(); }, 0);
</script>"""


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
        })
        self.staging = self.sandbox.app_data_dir / "pending-downloads"

    def staged_files(self):
        return sorted(self.staging.iterdir()) if self.staging.exists() else []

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
