"""Admission of the program's commands in the real webviews: which webview and
which page origin may call which command, and that frames never pass for
their parent page."""

import re
import time
import unittest

from bvtest import (DEADLINE, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response,
                    find_windows, WINDOW_TITLE, wait_until, xdotool)
from probe_pages import FOREIGN_HOST, FOREIGN_PORT, FOREIGN_ORIGIN, probe_page, report_of

ACL = "Command {} not allowed by ACL"
TITLEBAR_ONLY = ["nav_back", "nav_forward", "nav_reload", "nav_home", "toggle_sidebar", "toggle_maximize_main"]


class AdmissionTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        iframe = f'<iframe src="{FOREIGN_ORIGIN}/frame"></iframe>'
        opener = "<script>setTimeout(function () { window.open('/probe?who=child', '_blank', 'width=400,height=300'); }, 0);</script>"
        self.app_server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=probe_page("content", iframe + opener)),
            "/probe": lambda req: Response(body=probe_page("child" if "who=child" in req.path else "content")),
            "/report": Response(body="", content_type="text/plain"),
        })
        self.foreign_server = self.serve(FOREIGN_HOST, FOREIGN_PORT, {
            "/frame": Response(body=probe_page("iframe")),
            "/page": Response(body=probe_page("foreign-page")),
        })

    def wait_report(self, who):
        return wait_until(lambda: report_of(self.app_server, who), what=f"report of {who}")

    def assert_admitted_as_web_app(self, report, program):
        self.assertTrue(report["hasShell"], report)
        a = report["answers"]
        self.assertEqual(a["spike_log"], {"ok": True, "value": None})
        self.assertEqual(a["open_external_url"], {"ok": False, "error": "Blocked unsupported external scheme: ftp"})
        self.assertFalse(a["save_blob_download"]["ok"])
        self.assertTrue(a["save_blob_download"]["error"].startswith(
            "invalid args `filename` for command `save_blob_download`"), a["save_blob_download"])
        self.assertTrue(a["download_api_pdf"]["error"].startswith(
            "invalid args `url` for command `download_api_pdf`"), a["download_api_pdf"])
        for cmd in TITLEBAR_ONLY + ["Spike_log", "no_such_command"]:
            self.assertEqual(a[cmd], {"ok": False, "error": ACL.format(cmd)}, cmd)
        program.wait_line(r"^\[desktop\]\[js\] probe from " + re.escape(report["who"]) + "$")

    def test_content_and_child_on_the_web_app_origin(self):
        p = self.start()
        content = self.wait_report("content")
        self.assertEqual(content["origin"], WEB_APP_ORIGIN)
        self.assert_admitted_as_web_app(content, p)
        child = self.wait_report("child")
        self.assert_admitted_as_web_app(child, p)
        p.wait_line(r"^\[desktop\]\[new-window\] Opening internal window: " + re.escape(f"http://{WEB_APP_HOST}/probe?<redacted>"))
        wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 2, what="child window")

    def test_a_cross_origin_frame_reaches_nothing(self):
        p = self.start()
        frame = self.wait_report("iframe")
        self.assertEqual(frame["origin"], FOREIGN_ORIGIN)
        for cmd, answer in frame["answers"].items():
            self.assertFalse(answer["ok"], (cmd, answer))
        self.wait_report("content")
        self.assertEqual(p.lines_matching(r"probe from iframe"), [])

    def test_a_foreign_page_in_content_reaches_nothing(self):
        p = self.start(env={"BRENVOLTA_APP_URL": FOREIGN_ORIGIN + "/page"})
        page = self.wait_report("foreign-page")
        self.assertEqual(page["origin"], FOREIGN_ORIGIN)
        for cmd, answer in page["answers"].items():
            self.assertEqual(answer, {"ok": False, "error": ACL.format(cmd)}, cmd)
        self.assertEqual(p.lines_matching(r"probe from foreign-page"), [])

    def test_content_on_the_local_test_page(self):
        # The test page's log goes through spike_log, which local pages in content may call.
        p = self.start(env={"BRENVOLTA_SPIKE_LOCAL": "1"})
        wid = p.main_window()
        line = r"^\[desktop\]\[js\] Persistenz aktualisiert \(count=\d+\)$"
        end = time.monotonic() + DEADLINE
        # Until the page has loaded, the keys find no button: press again.
        while not p.lines_matching(line):
            self.assertLess(time.monotonic(), end, "the test page's button never answered")
            xdotool("mousemove", "--window", wid, "--sync", "1240", "700")
            xdotool("click", "1")
            xdotool("key", "Tab", "Tab", "Return")
            try:
                p.wait_line(line, timeout=2)
            except AssertionError:
                pass


if __name__ == "__main__":
    unittest.main()
