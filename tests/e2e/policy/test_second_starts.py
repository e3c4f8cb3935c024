"""Later starts and how the desktop knows the program: a start without a
display hands its link over, a launch's activation token reaches the window
it brings to the front, and the windows' class and name match the launcher
entry."""

import configparser
import os
import re
import subprocess
import unittest

from bvtest import (SOURCE_DIR, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response,
                    display, find_windows, save_dialog, wait_until, xdotool)

JS = r"^\[desktop\]\[js\] "
LOGGED_APP = f"http://{WEB_APP_HOST}"
SHOWN = """<script>window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);</script>"""
ATTACHMENT_PAGE = SHOWN + """<a id="file" href="/files/export">Export</a><script>
setTimeout(function () { document.getElementById("file").click(); }, 0);
</script>"""


def xprop(wid: str, name: str) -> str:
    r = subprocess.run(["xprop", "-id", wid, name], env={**os.environ, "DISPLAY": display()},
                       capture_output=True, text=True)
    return r.stdout.strip()


def user_time(wid: str):
    """The window's _NET_WM_USER_TIME, the time of the last user action the
    window manager weighs against focus stealing."""
    m = re.search(r"= (\d+)$", xprop(wid, "_NET_WM_USER_TIME"))
    return int(m.group(1)) if m else None


def wm_class(wid: str) -> list[str]:
    return re.findall(r'"([^"]*)"', xprop(wid, "WM_CLASS"))


class SecondStartTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=SHOWN), "/settings": Response(body=SHOWN)})

    def test_a_start_without_a_display_hands_its_link_over(self):
        first = self.start()
        first.main_window()
        first.wait_line(JS + "shown /$")
        second = self.start(args=["brenvolta://settings"], env={"DISPLAY": None, "WAYLAND_DISPLAY": None})
        self.assertEqual(second.wait_exit(), 0, second.stderr)
        first.wait_line(r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(LOGGED_APP + "/settings") + "$")
        first.wait_line(JS + "shown /settings$")

    def test_the_launch_token_of_a_later_start_brings_main_to_the_front(self):
        first = self.start()
        wid = first.main_window()
        first.wait_line(JS + "shown /$")
        # X11's startup-notification id carries the launch's time, which the
        # window manager compares with the window's user time.
        second = self.start(env={"DESKTOP_STARTUP_ID": "bv-launcher-7_TIME4242"})
        self.assertEqual(second.wait_exit(), 0)
        wait_until(lambda: user_time(wid) == 4242, what="the launch time on the main window")
        self.assertEqual(len(find_windows(WINDOW_TITLE)), 1)


class DesktopEntryTest(E2ETestCase):
    def test_windows_carry_the_launcher_entrys_class_and_the_product_name(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(SOURCE_DIR / "packaging" / "brenvolta.desktop")
        startup_class = entry["Desktop Entry"]["StartupWMClass"]

        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/attachment": Response(body=ATTACHMENT_PAGE),
            "/files/export": Response(body="a;b\n", content_type="text/csv",
                                      headers={"Content-Disposition": 'attachment; filename="x.csv"'}),
        })
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/attachment"})
        main = p.main_window()
        dialog = save_dialog(p)
        for wid in (main, dialog):
            # Instance and class: a desktop matches either against the entry.
            self.assertEqual(wm_class(wid), [startup_class, startup_class])
        # The save dialog has no title of its own: it shows the program's name.
        self.assertEqual(xdotool("getwindowname", dialog), "brenvolta")


if __name__ == "__main__":
    unittest.main()
