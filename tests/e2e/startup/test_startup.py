"""Start-up of the real program: the first page of `content`, the main window's
layout, and its geometry remembered in window-state.json across starts."""

import json
import re
import subprocess
import unittest
from urllib.parse import parse_qs, urlsplit

from bvtest import (WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response, close_window, display,
                    wait_until, window_geometry, xdotool)

# A page of the web application that reports its viewport to the server
# whenever it is laid out.
REPORTING_PAGE = """<!doctype html><html><body>app
<script>
function report() { fetch('/viewport?w=' + innerWidth + '&h=' + innerHeight).catch(() => {}); }
addEventListener('resize', report);
report();
</script></body></html>"""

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
        self.app_server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=REPORTING_PAGE),
                                                                  "/start": Response(body=REPORTING_PAGE),
                                                                  "/viewport": Response(body="", content_type="text/plain")})

    def viewports(self):
        out = []
        for r in list(self.app_server.requests):
            if r.path.startswith("/viewport"):
                q = parse_qs(urlsplit(r.path).query)
                out.append((int(q["w"][0]), int(q["h"][0])))
        return out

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
