"""The title bar in the real window: each button sends its command and
changes `content`; a double-click on the bar toggles maximize, on a button it
does not."""

import re
import subprocess
import time
import unittest

from bvtest import (DEADLINE, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response, display, wait_until,
                    window_geometry, xdotool)
from probe_pages import FOREIGN_HOST, FOREIGN_ORIGIN, FOREIGN_PORT

JS = r"^\[desktop\]\[js\] "

# Reports every showing of the page (history and page cache included) and
# every change of the sidebar class. The first visit of "/" moves on to /nav/2.
PAGE = """<!doctype html><html><body><nav class="nav-container">Menü</nav><p>page</p><script>
var d = window.__BRENVOLTA_DESKTOP__;
addEventListener("pageshow", function () { d.logSpike("shown " + location.pathname); });
new MutationObserver(function () {
  d.logSpike("sidebar " + document.documentElement.classList.contains("bv-sidebar-collapsed"));
}).observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
if (location.pathname === "/" && !sessionStorage.getItem("moved")) {
  sessionStorage.setItem("moved", "1");
  setTimeout(function () { location.href = "/nav/2"; }, 0);
}
</script></body></html>"""


def is_maximized(wid: str) -> bool:
    out = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env={"DISPLAY": display()},
                         capture_output=True, text=True).stdout
    return "_NET_WM_STATE_MAXIMIZED_VERT" in out and "_NET_WM_STATE_MAXIMIZED_HORZ" in out


class TitlebarTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=PAGE), "/nav/2": Response(body=PAGE)})
        self.p = self.start()
        self.wid = self.p.main_window()
        self.p.wait_line(JS + "shown /nav/2$")

    # Points of the 40-pixel bar, relative to the client area.
    def point(self, name: str):
        _, _, width, _ = window_geometry(self.wid)
        return {
            "sidebar": (26, 20), "divider": (47, 20), "back": (69, 20), "forward": (99, 20), "reload": (129, 20),
            "brand": (width // 2, 20), "home": (width - 56, 20), "print": (width - 26, 20),
        }[name]

    def click(self, name: str, repeat: int = 1):
        x, y = self.point(name)
        xdotool("mousemove", "--window", self.wid, "--sync", str(x), str(y))
        xdotool("click", "--repeat", str(repeat), "--delay", "80", "1")

    def mark(self) -> int:
        return len(self.p.stdout)

    def test_buttons_drive_content(self):
        m = self.mark()
        self.click("back")
        self.p.wait_line(JS + "shown /$", start=m)
        m = self.mark()
        self.click("forward")
        self.p.wait_line(JS + "shown /nav/2$", start=m)
        m = self.mark()
        self.click("reload")
        self.p.wait_line(JS + "shown /nav/2$", start=m)
        m = self.mark()
        self.click("home")
        self.p.wait_line(JS + "shown /$", start=m)
        m = self.mark()
        self.click("sidebar")
        self.p.wait_line(JS + "sidebar true$", start=m)
        self.click("sidebar")
        self.p.wait_line(JS + "sidebar false$", start=m)
        m = self.mark()
        self.click("print")
        self.p.wait_line(JS + re.escape(f"window.print() called on {WEB_APP_ORIGIN}/") + "$", start=m)
        wid = wait_until(lambda: (xdotool("search", "--onlyvisible", "--name", "Print|Drucken", check=False).split()
                                  or [None])[-1], what="print dialog")
        xdotool("windowactivate", "--sync", wid, check=False)
        xdotool("key", "--window", wid, "Escape", check=False)

    def test_double_click_on_the_bar_toggles_maximize(self):
        self.assertFalse(is_maximized(self.wid))
        self.click("brand", repeat=2)
        wait_until(lambda: is_maximized(self.wid), what="maximized")
        self.click("divider", repeat=2)
        wait_until(lambda: not is_maximized(self.wid), what="restored")

    def test_double_click_on_a_button_sends_only_its_command(self):
        m = self.mark()
        self.click("home", repeat=2)
        self.p.wait_line(JS + "shown /$", start=m)
        # A later click on the divider shows that the window had not been maximized meanwhile.
        self.click("divider", repeat=2)
        wait_until(lambda: is_maximized(self.wid), what="maximized by the divider")


class HomeWithFirstPageOverrideTest(E2ETestCase):
    """`BRENVOLTA_APP_URL` chooses the first page only: the home button loads
    the built-in web application origin."""

    def test_home_loads_the_built_in_origin(self):
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=PAGE)})
        # Another origin (same host, other port): no bridge object, so the
        # page reports itself to its own server.
        first = self.serve(FOREIGN_HOST, FOREIGN_PORT, {
            "/start": Response(body="<!doctype html><p>start</p><script>fetch('/shown');</script>"),
            "/shown": Response(body="", content_type="text/plain")})
        p = self.start(env={"BRENVOLTA_APP_URL": FOREIGN_ORIGIN + "/start"})
        wid = p.main_window()
        wait_until(lambda: any(r.path == "/shown" for r in first.requests), what="the first page")
        _, _, width, _ = window_geometry(wid)
        # Until the title bar has loaded, a click finds no button: click again.
        end = time.monotonic() + DEADLINE
        while not p.lines_matching(JS + "shown /$"):
            self.assertLess(time.monotonic(), end, "the home button never loaded the web application")
            xdotool("mousemove", "--window", wid, "--sync", str(width - 56), "20")
            xdotool("click", "1")
            try:
                p.wait_line(JS + "shown /$", timeout=3)
            except AssertionError:
                pass
        self.assertEqual([r.path for r in first.requests if r.path == "/start"], ["/start"])


if __name__ == "__main__":
    unittest.main()
