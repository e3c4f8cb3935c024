"""The title bar in the real window: each button sends its command and
changes `content`; a double-click on the bar toggles maximize, on a button it
does not."""

import re
import subprocess
import unittest

from bvtest import (WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response, display, wait_until,
                    window_geometry, xdotool)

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

if __name__ == "__main__":
    unittest.main()
