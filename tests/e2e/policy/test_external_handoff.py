"""Hand-off to the desktop without the user: a page, or a foreign frame inside
it, that opens a local file or another program's URL scheme from a timer
starts nothing; the same links clicked by the user are handed over. Also the
size and place of windows that pages open."""

import re
import unittest

from bvtest import (FOREIGN_HOST, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response,
                    find_windows, wait_until, window_geometry, xdotool)

JS = r"^\[desktop\]\[js\] "
REFUSED = r"^\[desktop\]\[external\] Refused opening without a user gesture: "
FRAME_PORT = 47814
SCHEME = "bvtest"

# Two links that fill the page's left and right halves, so that a click
# anywhere in a half hits one: another program's URL in the same tab, and a
# local file opened as a new window (a plain link to a file is never followed
# from a web page). A foreign frame and the page itself try the same URLs
# from timers.
GESTURE_PAGE = """<!doctype html><style>
a { position: fixed; top: 0; bottom: 0; display: block; background: #ddd; }
#same { left: 0; width: 50%; } #blank { left: 50%; right: 0; background: #bbb; }
iframe { position: fixed; bottom: 0; left: 0; width: 10px; height: 10px; border: 0; }
</style>
<a id="same" href="@SCHEME@://clicked/link?arg=1">same tab</a>
<a id="blank" href="#" onclick="window.open('@FILE@'); return false;">new window</a>
<iframe src="http://@FOREIGN@:@FRAME_PORT@/frame"></iframe>
<script>
window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
setTimeout(function () {
  window.open("@SCHEME@://page/open?arg=--delete");
  window.open("@FILE@");
}, 0);
// The page leaves for another program's scheme only after the frame tried.
window.addEventListener("message", function (e) {
  if (e.data !== "frame-done") return;
  window.__BRENVOLTA_DESKTOP__.logSpike("frame done");
  setTimeout(function () { location.href = "@SCHEME@://page/location"; }, 0);
});
</script>"""

FRAME_PAGE = """<!doctype html><script>
setTimeout(function () {
  window.open("@SCHEME@://frame/open?arg=1");
  window.open("@FILE@");
  parent.postMessage("frame-done", "*");
}, 0);
</script>"""

WINDOWS_PAGE = """<script>
window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
setTimeout(function () {
  window.open("/sized", "_blank", "width=500,height=400");
  window.open("/corner", "_blank", "left=0,top=0,width=520,height=410");
  window.open();
}, 0);
</script>"""

SHOWN = """<script>window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);</script>"""


def fill(template: str, file_url: str) -> str:
    return (template.replace("@SCHEME@", SCHEME).replace("@FILE@", file_url).replace("@FOREIGN@", FOREIGN_HOST)
            .replace("@FRAME_PORT@", str(FRAME_PORT)))


class ExternalHandoffTest(E2ETestCase):
    def test_only_the_users_clicks_start_other_programs(self):
        note = self.sandbox.root / "note.txt"
        note.write_text("a local file\n")
        file_url = note.as_uri()
        opened = self.sandbox.register_url_handler(schemes=(SCHEME,), mime_types=("text/plain",))
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/gesture": Response(body=fill(GESTURE_PAGE, file_url))})
        self.serve(FOREIGN_HOST, FRAME_PORT, {"/frame": Response(body=fill(FRAME_PAGE, file_url))})
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/gesture"})
        wid = p.main_window()
        p.wait_line(JS + "frame done$")

        # Page and frame: two windows each, and the page's own navigation.
        wanted = {f"{SCHEME}:<redacted>": 3, "file:<redacted>": 2}
        wait_until(lambda: all(len(p.lines_matching(REFUSED + re.escape(url) + "$", "stderr")) == n
                               for url, n in wanted.items()), what="five refusals")
        self.assertEqual(p.lines_matching(r"Opening in system browser"), [])
        self.assertEqual(opened.read_text(), "")

        # The user clicks the same kinds of links: both are handed over.
        _, _, width, height = window_geometry(wid)
        xdotool("mousemove", "--window", wid, str(width // 4), str(height // 2), "click", "1")
        wait_until(lambda: f"{SCHEME}://clicked/link?arg=1" in opened.read_text().splitlines(),
                   what="the clicked link to be handed over")
        xdotool("mousemove", "--window", wid, str(3 * width // 4), str(height // 2), "click", "1")
        # GIO names a local file to its program by its path.
        wait_until(lambda: str(note) in opened.read_text().splitlines(), what="the clicked file link to be handed over")
        self.assertEqual(opened.read_text().splitlines(), [f"{SCHEME}://clicked/link?arg=1", str(note)])
        self.assertEqual(len(p.lines_matching(r"^\[desktop\]\[external\] Opening in system browser: ")), 2)
        self.assertEqual(len(p.lines_matching(REFUSED, "stderr")), 5)


class NewWindowGeometryTest(E2ETestCase):
    def test_a_requested_size_applies_with_or_without_a_position(self):
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/opener": Response(body=WINDOWS_PAGE),
            "/sized": Response(body=SHOWN),
            "/corner": Response(body=SHOWN),
        })
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/opener"})
        p.wait_line(JS + "shown /sized$")
        p.wait_line(JS + "shown /corner$")
        windows = wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 3 and
                             find_windows(WINDOW_TITLE, p.proc.pid), what="three windows")
        wait_until(lambda: {(500, 400), (520, 410)} <= {window_geometry(w)[2:] for w in windows},
                   what="the requested sizes")
        # window.open() without a URL reaches the handler as an empty page,
        # which is no application page and, opened by no click, goes nowhere.
        p.wait_line(REFUSED + re.escape("about:<redacted>") + "$", "stderr")


if __name__ == "__main__":
    unittest.main()
