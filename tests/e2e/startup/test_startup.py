"""Start-up of the real program: the first page of `content`, the main window's
layout, and its geometry remembered in window-state.json across starts."""

import json
import os
import re
import signal
import subprocess
import unittest
from urllib.parse import parse_qs, urlsplit

from bvtest import (WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WHEN_ALLOWED_JS, E2ETestCase, Response, close_window,
                    display, find_window, wait_until, window_geometry, xdotool)

# A page of the web application that reports its viewport to the server
# whenever it is laid out.
REPORTING_PAGE = """<!doctype html><html><body>app
<script>
function report() { fetch('/viewport?w=' + innerWidth + '&h=' + innerHeight).catch(() => {}); }
addEventListener('resize', report);
report();
</script></body></html>"""

# A page that reports its viewport and scale, and where the pointer moves in
# it; @MORE@ runs after that.
HIDPI_PAGE = """<!doctype html><html><body style="margin:0">hidpi
<script>
function report() {
  fetch('@REPORT@?w=' + innerWidth + '&h=' + innerHeight + '&dpr=' + devicePixelRatio).catch(() => {});
}
addEventListener('resize', report);
addEventListener('mousemove', e => { fetch('/pointer?x=' + e.clientX + '&y=' + e.clientY).catch(() => {}); });
report();
""" + WHEN_ALLOWED_JS + """
@MORE@
</script></body></html>"""
# The child window opens when the test allows it, after the pointer check,
# so that it cannot lie under the pointer.
HIDPI_OPENER = 'whenAllowed("child", () => window.open("/hidpi-child", "_blank", "width=640,height=480"));'

# A page that opens the print dialog as soon as it is loaded.
PRINT_PAGE = "<!doctype html><html><body>print<script>setTimeout(() => window.print(), 0);</script></body></html>"

TARGET_LINE = r"^\[desktop\]\[boot\] Loading target URL: "
# Diagnostic lines name URLs without port, query or fragment.
REDACTED_ORIGIN = f"http://{WEB_APP_HOST}/"
SPIKE_LINE = "[desktop][boot] Loading local Day-1 Spike harness (web/spike.html)"


def state_text(x, y, width, height, maximized):
    return json.dumps({"x": x, "y": y, "width": width, "height": height, "maximized": maximized})


def is_maximized(wid: str) -> bool:
    out = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env={"DISPLAY": display()},
                         capture_output=True, text=True).stdout
    return "_NET_WM_STATE_MAXIMIZED_VERT" in out and "_NET_WM_STATE_MAXIMIZED_HORZ" in out


class StartupTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.child_allowed = False
        self.app_server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=REPORTING_PAGE),
                                                                  "/start": Response(body=REPORTING_PAGE),
                                                                  "/print": Response(body=PRINT_PAGE),
                                                                  "/hidpi": Response(body=HIDPI_PAGE.replace(
                                                                      "@REPORT@", "/viewport").replace("@MORE@", HIDPI_OPENER)),
                                                                  "/hidpi-child": Response(body=HIDPI_PAGE.replace(
                                                                      "@REPORT@", "/child-viewport").replace("@MORE@", "")),
                                                                  "/continue": lambda r: Response(
                                                                      body="go" if self.child_allowed else "wait",
                                                                      content_type="text/plain"),
                                                                  "/child-viewport": Response(body="", content_type="text/plain"),
                                                                  "/pointer": Response(body="", content_type="text/plain"),
                                                                  "/viewport": Response(body="", content_type="text/plain")})

    def reports(self, path, *keys):
        out = []
        for r in list(self.app_server.requests):
            if r.path.startswith(path + "?"):
                q = parse_qs(urlsplit(r.path).query)
                out.append(tuple(float(q[k][0]) for k in keys))
        return out

    def viewports(self):
        return [(int(w), int(h)) for w, h in self.reports("/viewport", "w", "h")]

    def read_state(self):
        return json.loads(self.sandbox.window_state_file.read_text())

    def close_and_wait(self, program, wid):
        close_window(wid)
        self.assertEqual(program.wait_exit(), 0)

    def test_first_start_writes_the_opened_geometry(self):
        p = self.start()
        p.wait_line(TARGET_LINE + re.escape(REDACTED_ORIGIN) + "$")
        wid = p.main_window()
        state = wait_until(lambda: self.sandbox.window_state_file.exists() and self.read_state(),
                           what="window-state.json")
        _, _, width, height = window_geometry(wid)
        self.assertEqual((state["width"], state["height"], state["maximized"]), (width, height, False))
        text = self.sandbox.window_state_file.read_bytes()
        self.assertTrue(text.startswith(b'{\n  "x": '))
        self.assertTrue(text.endswith(b'\n}'))
        # The content webview fills the client area below the 40-pixel title bar.
        wait_until(lambda: (width, height - 40) in self.viewports(), what="content laid out")

    def test_second_start_restores_size_and_position(self):
        self.sandbox.app_config_dir.mkdir(parents=True)
        self.sandbox.window_state_file.write_text(state_text(200, 150, 1000, 700, False))
        p = self.start()
        wid = p.main_window()
        wait_until(lambda: window_geometry(wid)[2:] == (1000, 700), what="restored size")
        x, y, _, _ = window_geometry(wid)
        # The client area lies inside the frame whose corner was saved.
        self.assertTrue(200 <= x < 240 and 150 <= y < 220, (x, y))
        wait_until(lambda: (1000, 660) in self.viewports(), what="content laid out")
        self.close_and_wait(p, wid)
        state = self.read_state()
        self.assertEqual((state["width"], state["height"], state["maximized"]), (1000, 700, False))
        self.assertLessEqual(abs(state["x"] - 200), 1)
        self.assertLessEqual(abs(state["y"] - 150), 1)

    def test_second_start_restores_the_maximized_state(self):
        self.sandbox.app_config_dir.mkdir(parents=True)
        self.sandbox.window_state_file.write_text(state_text(100, 80, 1000, 700, True))
        p = self.start()
        wid = p.main_window()
        wait_until(lambda: is_maximized(wid), what="maximized window")
        _, _, width, height = window_geometry(wid)
        self.assertGreater(width, 1000)
        wait_until(lambda: (width, height - 40) in self.viewports(), what="content laid out maximized")
        self.close_and_wait(p, wid)
        state = self.read_state()
        # The normal geometry is kept beside the maximized mark.
        self.assertEqual((state["width"], state["height"], state["maximized"]), (1000, 700, True))

    def test_a_resize_lays_the_webviews_out_again_and_closing_writes_it(self):
        p = self.start()
        wid = p.main_window()
        wait_until(lambda: self.sandbox.window_state_file.exists(), what="window-state.json")
        self.sandbox.window_state_file.unlink()
        xdotool("windowsize", wid, "1100", "750")
        wait_until(lambda: (1100, 710) in self.viewports(), what="content laid out after the resize")
        self.assertFalse(self.sandbox.window_state_file.exists())  # kept in memory until the close
        self.close_and_wait(p, wid)
        state = self.read_state()
        self.assertEqual((state["width"], state["height"], state["maximized"]), (1100, 750, False))

    def test_with_gdk_scale_2_content_is_laid_out_at_its_views_logical_size(self):
        xdotool("mousemove", "1900", "5")  # above where content will be
        p = self.start(env={"GDK_SCALE": "2", "BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/hidpi"})
        wid = p.main_window()
        wait_until(lambda: self.sandbox.window_state_file.exists(), what="window-state.json")
        # One CSS pixel is two physical ones: the page's viewport is the
        # view's logical size (the window's physical size halved), below the
        # 40 logical pixels of the title bar.
        def laid_out():
            _, _, width, height = window_geometry(wid)
            return (width / 2, height / 2 - 40, 2.0) in self.reports("/viewport", "w", "h", "dpr")
        try:
            wait_until(laid_out, what="content laid out at the view's logical size")
        except AssertionError as e:
            self.fail(f"{e}: window {window_geometry(wid)}, viewports {self.reports('/viewport', 'w', 'h', 'dpr')}")
        # The title bar is 80 physical pixels tall: the pointer 2 pixels
        # below it is 1 CSS pixel into content, and 2 above it not in content.
        before = len(self.reports("/pointer", "x", "y"))
        xdotool("mousemove", "--window", wid, "40", "78")
        xdotool("mousemove", "--window", wid, "40", "82")
        try:
            wait_until(lambda: (20.0, 1.0) in self.reports("/pointer", "x", "y")[before:],
                       what="the pointer 1 CSS pixel into content")
        except AssertionError as e:
            self.fail(f"{e}: pointer at {self.reports('/pointer', 'x', 'y')[before:]}")
        self.assertEqual(set(self.reports("/pointer", "x", "y")[before:]), {(20.0, 1.0)})
        self.child_allowed = True
        # So is a child window's page, whose view the engine makes later.
        try:
            wait_until(lambda: (640, 480, 2.0) in self.reports("/child-viewport", "w", "h", "dpr"),
                       what="the child window laid out at 640x480")
        except AssertionError as e:
            self.fail(f"{e}: viewports {self.reports('/child-viewport', 'w', 'h', 'dpr')}")

    def test_what_is_not_a_small_regular_file_restores_nothing_and_the_start_goes_on(self):
        self.sandbox.app_config_dir.mkdir(parents=True)
        state = self.sandbox.window_state_file
        fifo = self.sandbox.root / "fifo"
        os.mkfifo(fifo)
        odd = {"a folder": lambda: state.mkdir(),
               "a link to /dev/zero": lambda: state.symlink_to("/dev/zero"),
               "a link to a FIFO nobody writes": lambda: state.symlink_to(fifo)}
        for what, make in odd.items():
            with self.subTest(what):
                make()
                p = self.start()
                # Within seconds, at the first start's size where the window
                # manager puts new windows.
                wid = p.main_window(timeout=20)
                self.assertEqual(window_geometry(wid)[2:], (1280, 840))
                self.close_and_wait(p, wid)
                if state.is_dir() and not state.is_symlink():
                    state.rmdir()
                else:
                    # The record took the odd thing's place.
                    self.assertFalse(state.is_symlink())
                    self.assertEqual(self.read_state()["width"], 1280)
                    state.unlink()

    def test_the_record_is_never_written_through_a_link(self):
        self.sandbox.app_config_dir.mkdir(parents=True)
        outside = self.sandbox.root / "outside.txt"
        outside.write_text("not the program's")
        planted = self.sandbox.app_config_dir / "window-state.json.tmp"
        planted.symlink_to(outside)
        # The first start's save and the three of the close.
        p = self.start()
        wid = p.main_window()
        wait_until(lambda: self.sandbox.window_state_file.exists(), what="window-state.json")
        self.close_and_wait(p, wid)
        self.assertEqual(outside.read_text(), "not the program's")
        self.assertEqual(os.readlink(planted), str(outside))
        self.assertFalse(self.sandbox.window_state_file.is_symlink())
        self.assertEqual(self.read_state()["width"], 1280)
        # A link at the record's own path is replaced, its target left alone.
        self.sandbox.window_state_file.unlink()
        elsewhere = self.sandbox.root / "elsewhere.json"
        elsewhere.write_text(state_text(200, 150, 1000, 700, False))
        self.sandbox.window_state_file.symlink_to(elsewhere)
        p = self.start()
        wid = p.main_window()
        wait_until(lambda: not self.sandbox.window_state_file.is_symlink(), what="the link replaced")
        self.close_and_wait(p, wid)
        self.assertEqual(elsewhere.read_text(), state_text(200, 150, 1000, 700, False))
        self.assertEqual(outside.read_text(), "not the program's")

    def test_sigterm_and_sighup_close_as_the_user_would(self):
        sizes = {signal.SIGTERM: (1100, 750), signal.SIGHUP: (1000, 700)}
        for number, (width, height) in sizes.items():
            with self.subTest(signal.Signals(number).name):
                p = self.start()
                wid = p.main_window()
                wait_until(lambda: self.sandbox.window_state_file.exists(), what="window-state.json")
                xdotool("windowsize", wid, str(width), str(height))
                wait_until(lambda: (width, height - 40) in self.viewports(), what="content laid out after the resize")
                os.kill(p.proc.pid, number)
                self.assertEqual(p.wait_exit(), 0)
                state = self.read_state()
                self.assertEqual((state["width"], state["height"], state["maximized"]), (width, height, False))
        with self.subTest("SIGTERM with the print dialog open"):
            # The dialog runs a loop of its own: it is closed too.
            p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/print"})
            wait_until(lambda: find_window("Print", p.proc.pid), what="the print dialog")
            os.kill(p.proc.pid, signal.SIGTERM)
            self.assertEqual(p.wait_exit(), 0)
            self.assertEqual(self.read_state()["width"], 1000)

    def test_spike_local_loads_the_test_page(self):
        p = self.start(env={"BRENVOLTA_SPIKE_LOCAL": "1", "BRENVOLTA_APP_URL": "not a url"})
        p.wait_line("^" + re.escape(SPIKE_LINE) + "$")
        p.main_window()
        self.assertEqual(p.lines_matching(TARGET_LINE), [])
        self.assertEqual(p.lines_matching(r"^\[desktop\]\[boot\]", "stderr"), [])

    def test_app_url_replaces_the_first_page(self):
        p = self.start(env={"BRENVOLTA_APP_URL": f"  {WEB_APP_ORIGIN}/start?token=abc  "})
        p.wait_line(TARGET_LINE + re.escape(f"http://{WEB_APP_HOST}/start?<redacted>") + "$")
        wait_until(lambda: any(r.path == "/start?token=abc" for r in self.app_server.requests), what="/start loaded")

    def test_an_international_app_url_host_is_loaded_in_its_ascii_form(self):
        # Capital sharp s maps to sharp s, which non-transitional processing
        # keeps: the host is xn--zca.com, not ss.com.
        p = self.start(env={"BRENVOLTA_APP_URL": "https://\u1e9e.com/"})
        p.wait_line(TARGET_LINE + re.escape("https://xn--zca.com/") + "$")

    def test_a_blank_app_url_uses_the_origin_quietly(self):
        p = self.start(env={"BRENVOLTA_APP_URL": "   "})
        p.wait_line(TARGET_LINE + re.escape(REDACTED_ORIGIN) + "$")
        p.main_window()
        self.assertEqual(p.lines_matching(r"^\[desktop\]\[boot\]", "stderr"), [])

    def test_an_invalid_app_url_is_reported_and_the_origin_used(self):
        p = self.start(env={"BRENVOLTA_APP_URL": "not a url"})
        p.wait_line("^" + re.escape("[desktop][boot] Invalid BRENVOLTA_APP_URL: relative URL without a base; "
                                    f"falling back to {WEB_APP_ORIGIN}") + "$", "stderr")
        p.wait_line(TARGET_LINE + re.escape(REDACTED_ORIGIN) + "$")

    def test_a_failing_context_build_ends_with_101_and_one_line(self):
        p = self.start(env={"BRENVOLTA_TEST_FAIL_CONTEXT": "1"})
        self.assertEqual(p.wait_exit(), 101)
        self.assertEqual(len(p.stderr), 1, p.stderr)
        self.assertTrue(p.stderr[0].startswith("the generated "), p.stderr[0])
        self.assertTrue(p.stderr[0].endswith(" `Context` panicked during creation"), p.stderr[0])
        self.assertFalse(self.sandbox.window_state_file.exists())


if __name__ == "__main__":
    unittest.main()
