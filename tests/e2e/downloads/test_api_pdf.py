"""The API PDF command in the real program: a page of the web application
clicks a PDF export link of the API, the program fetches it over HTTPS (the
end-to-end build trusts the test CA made at configure time) with the page's
bearer token and saves it where the user chooses; every failure reaches the
page as its text and the page reports it."""

import re
import unittest
import urllib.parse

from bvtest import (API_HOST, API_ORIGIN, API_PORT, BUILD_DIR, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT,
                    E2ETestCase, Response, wait_until)
from test_downloads import cancel_in_save_dialog, choose_in_save_dialog, save_dialog

TLS_DIR = BUILD_DIR / "e2e-keys" / "tls"
OTHER_HOST = "127.0.0.4"  # a second host the server certificate covers
TOKEN = "secret-token"
PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
PDF_TYPE = "application/pdf"

JS = r"^\[desktop\]\[js\] "
PDF_LINE = r"^\[desktop\]\[pdf-download\] "

# Sets (or clears) the bearer token the page bridge reads, then clicks a PDF
# export link of the API: /click?path=/export/auth&token=...
PAGE = """<a id="export" href="#">PDF</a><script>
var q = new URLSearchParams(location.search);
if (q.has("token")) localStorage.setItem("accessToken", q.get("token"));
else localStorage.removeItem("accessToken");
var link = document.getElementById("export");
link.href = "%s" + q.get("path") + "?month=2024-05&output=pdf";
setTimeout(function () { link.click(); }, 0);
</script>""" % API_ORIGIN


LONG_STEM = "Monatsbericht " + "\u00e4" * 150  # 314 bytes
# Names the server gives and the names preset and reported: bidirectional
# controls replaced, a name too long for a file system shortened.
NAMES = [
    ("/export/named", 'attachment; filename="Bericht Mai 2024.pdf"', "Bericht Mai 2024.pdf"),
    ("/export/disguised", "attachment; filename*=UTF-8''" + urllib.parse.quote("Rechnung\u202efdp.exe"),
     "Rechnung_fdp.exe"),
    ("/export/long", "attachment; filename*=UTF-8''" + urllib.parse.quote(LONG_STEM + ".pdf"),
     LONG_STEM[:14] + "\u00e4" * 118 + ".pdf"),
]


def label(path: str) -> str:
    """How the program's lines name an export link: no port, no query."""
    return re.escape(f"https://{API_HOST}{path}?<redacted>")


class ApiPdfTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        cert, key = TLS_DIR / "server.crt", TLS_DIR / "server.key"
        if not cert.exists():
            self.skipTest("the end-to-end test certificates were not made")
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/click": Response(body=PAGE)})
        self.api = self.serve(API_HOST, API_PORT, {
            "/export/auth": self.pdf_for_token_only,
            "/export/redirect": Response(302, headers={"Location": f"https://{OTHER_HOST}:{API_PORT}/export/moved"},
                                         content_type=""),
            "/export/missing": Response(404, "not here", content_type="text/plain"),
            "/export/html": Response(body="<html><body>Anmelden</body></html>"),
            "/export/empty": Response(body=b"", content_type=PDF_TYPE),
            **{path: Response(body=PDF, content_type=PDF_TYPE, headers={"Content-Disposition": disposition})
               for path, disposition, _ in NAMES},
        }, certfile=cert, keyfile=key)
        self.other = self.serve(OTHER_HOST, API_PORT, {"/export/moved": Response(body=PDF, content_type=PDF_TYPE)},
                                certfile=cert, keyfile=key)

    @staticmethod
    def pdf_for_token_only(request):
        if request.headers.get("authorization") == "Bearer " + TOKEN:
            return Response(body=PDF, content_type=PDF_TYPE)
        return Response(401, "token required", content_type="text/plain")

    def click(self, path: str, token=None):
        url = f"{WEB_APP_ORIGIN}/click?path={path}" + (f"&token={token}" if token is not None else "")
        p = self.start(env={"BRENVOLTA_APP_URL": url})
        p.wait_line(PDF_LINE + "Fetching " + label(path) + "$")
        return p

    def requests_to(self, server, path: str):
        return [r for r in server.requests if r.path.split("?", 1)[0] == path]

    def assert_no_secret_in_output(self, p):
        for line in p.stdout + p.stderr:
            self.assertNotIn(TOKEN, line)
            self.assertNotIn("output=pdf", line)

    def assert_refused(self, path: str, error: str, token=TOKEN):
        p = self.click(path, token)
        p.wait_line(JS + "Direct PDF export error: " + re.escape(error) + "$")
        self.assertEqual(p.lines_matching(PDF_LINE + "(Saved|Cancelled)"), [])
        self.assert_no_secret_in_output(p)
        return p

    def test_the_token_is_sent_and_the_pdf_saved_where_chosen(self):
        p = self.click("/export/auth", TOKEN)
        target = self.sandbox.home / "bericht.pdf"
        choose_in_save_dialog(p, target)
        p.wait_line(PDF_LINE + re.escape(f"Saved Monatsbericht.pdf ({len(PDF)} bytes)") + "$")
        p.wait_line(JS + "Direct PDF export saved$")
        self.assertEqual(target.read_bytes(), PDF)
        seen = self.requests_to(self.api, "/export/auth")
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0].headers.get("authorization"), "Bearer " + TOKEN)
        self.assertEqual(seen[0].headers.get("accept"), "*/*")
        self.assertIn("month=2024-05&output=pdf", seen[0].path)
        self.assert_no_secret_in_output(p)

    def test_without_a_token_no_header_is_sent(self):
        self.assert_refused("/export/auth", "PDF request returned HTTP 401 Unauthorized", token=None)
        seen = self.requests_to(self.api, "/export/auth")
        self.assertGreaterEqual(len(seen), 1)
        self.assertTrue(all("authorization" not in r.headers for r in seen))

    def test_a_redirect_to_another_host_does_not_carry_the_token(self):
        p = self.click("/export/redirect", TOKEN)
        target = self.sandbox.home / "umgeleitet.pdf"
        choose_in_save_dialog(p, target)
        p.wait_line(PDF_LINE + re.escape(f"Saved Monatsbericht.pdf ({len(PDF)} bytes)") + "$")
        self.assertEqual(target.read_bytes(), PDF)
        first = self.requests_to(self.api, "/export/redirect")
        self.assertEqual(len(first), 1)
        self.assertEqual(first[0].headers.get("authorization"), "Bearer " + TOKEN)
        moved = self.requests_to(self.other, "/export/moved")
        self.assertEqual(len(moved), 1)
        self.assertNotIn("authorization", moved[0].headers)

    def test_not_found(self):
        self.assert_refused("/export/missing", "PDF request returned HTTP 404 Not Found")

    def test_an_html_body_is_not_a_pdf(self):
        self.assert_refused("/export/html", "Server response is not a PDF document")

    def test_an_empty_body_is_refused(self):
        self.assert_refused("/export/empty", "Unexpected PDF payload size")

    def test_the_content_disposition_name_is_preset_and_reported(self):
        for path, _, name in NAMES:
            with self.subTest(path):
                self.assertLessEqual(len(name.encode()), 255)
                p = self.click(path, TOKEN)
                try:
                    # The user picks another name; the lines keep the server's name.
                    target = self.sandbox.home / f"anders-{path.rsplit('/', 1)[1]}.pdf"
                    choose_in_save_dialog(p, target)
                    p.wait_line(PDF_LINE + re.escape(f"Saved {name} ({len(PDF)} bytes)") + "$")
                    self.assertEqual(target.read_bytes(), PDF)
                finally:
                    p.stop()  # one program at a time

    def test_cancelling_saves_nothing(self):
        p = self.click("/export/named", TOKEN)
        save_dialog(p)
        before = sorted(self.sandbox.home.rglob("*.pdf"))
        cancel_in_save_dialog(p)
        p.wait_line(PDF_LINE + re.escape("Cancelled for Bericht Mai 2024.pdf") + "$")
        p.wait_line(JS + "Direct PDF export cancelled$")
        self.assertEqual(sorted(self.sandbox.home.rglob("*.pdf")), before)


if __name__ == "__main__":
    unittest.main()
