"""The real program under a headless Wayland compositor (weston): pages are
laid out at the size of their views, and the main window's size and
maximized state are restored and recorded. Positions are not knowable on
Wayland, and there is no X to type into the save dialog, so neither is
checked here."""

import json
import re
import unittest

from bvtest import WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response, wait_until

JS = r"^\[desktop\]\[js\] "
TITLE_BAR_HEIGHT = 40

# A page that reports its viewport whenever it is laid out.
REPORTING = """<!doctype html><html><body>@NAME@<script>
function report() {
  window.__BRENVOLTA_DESKTOP__.logSpike("viewport @NAME@ " + innerWidth + "x" + innerHeight +
                                        " dpr " + devicePixelRatio);
}
addEventListener("resize", report);
report();
@MORE@
</script></body></html>"""


def page(name: str, more: str = "") -> Response:
    return Response(body=REPORTING.replace("@NAME@", name).replace("@MORE@", more))


def state_text(width, height, maximized):
    return json.dumps({"x": 0, "y": 0, "width": width, "height": height, "maximized": maximized})


class WaylandTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        opener = 'setTimeout(function () { window.open("/child", "_blank", "width=640,height=480"); }, 0);'
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": page("content"), "/opener": page("content", opener),
                                                "/child": page("child")})

    def viewports(self, program, name):
        rx = re.compile(JS + f"viewport {name} (\\d+)x(\\d+) dpr (\\S+)$")
        found = []
        for line in program.lines_matching(rx.pattern):
            m = rx.search(line)
            found.append((int(m.group(1)), int(m.group(2))))
        return found

    def read_state(self):
        return json.loads(self.sandbox.window_state_file.read_text())

    def test_pages_are_laid_out_at_the_size_of_their_views(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/opener"})
        state = wait_until(lambda: self.sandbox.window_state_file.exists() and self.read_state(),
                           what="window-state.json")
        self.assertEqual((state["width"], state["height"], state["maximized"]), (1280, 840, False))
        wait_until(lambda: self.viewports(p, "content"), what="content laid out")
        wait_until(lambda: self.viewports(p, "child"), what="the child window laid out")
        # Each page's viewport is its view, in the same units: content fills
        # the window below the title bar, the child window is the size asked.
        wait_until(lambda: self.viewports(p, "content")[-1] == (1280, 840 - TITLE_BAR_HEIGHT),
                   what=f"content at 1280x800, got {self.viewports(p, 'content')}")
        wait_until(lambda: self.viewports(p, "child")[-1] == (640, 480),
                   what=f"the child window at 640x480, got {self.viewports(p, 'child')}")

    def test_a_saved_size_is_restored(self):
        self.sandbox.app_config_dir.mkdir(parents=True)
        self.sandbox.window_state_file.write_text(state_text(1000, 700, False))
        p = self.start()
        wait_until(lambda: (1000, 700 - TITLE_BAR_HEIGHT) in self.viewports(p, "content"),
                   what=f"content at 1000x660, got {self.viewports(p, 'content')}")

    def test_a_saved_maximized_state_is_restored(self):
        self.sandbox.app_config_dir.mkdir(parents=True)
        self.sandbox.window_state_file.write_text(state_text(1000, 700, True))
        p = self.start()
        # Maximized on the 1920x1080 output: wider than the saved size.
        wait_until(lambda: any(1000 < w <= 1920 and 660 < h <= 1080 - TITLE_BAR_HEIGHT
                               for w, h in self.viewports(p, "content")),
                   what=f"content laid out maximized, got {self.viewports(p, 'content')}")
        # The normal size is kept beside the maximized mark.
        state = self.read_state()
        self.assertEqual((state["width"], state["height"], state["maximized"]), (1000, 700, True))


if __name__ == "__main__":
    unittest.main()
