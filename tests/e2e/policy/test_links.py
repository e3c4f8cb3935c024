"""Links and windows in the real program: a foreign link goes to the user's
default handler, window.open of an application page opens child-1, a child's
request for an application page loads in content, and later starts hand their
links to the running instance."""

import re
import unittest

from bvtest import (FOREIGN_HOST, child_environments, only_software_gl, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response,
                    find_windows, wait_until, window_geometry)

JS = r"^\[desktop\]\[js\] "
# Diagnostic lines name a URL by scheme, host and path only.
LOGGED_APP = f"http://{WEB_APP_HOST}"
FOREIGN_PORT = 47813
FOREIGN_URL = f"http://{FOREIGN_HOST}:{FOREIGN_PORT}/elsewhere?q=1#top"

SHOWN = """<script>
window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
</script>"""

FOREIGN_LINK_PAGE = SHOWN + """<a id="out" href="@URL@">raus</a><script>
setTimeout(function () { document.getElementById("out").click(); }, 0);
</script>""".replace("@URL@", FOREIGN_URL)

OPENER_PAGE = SHOWN + """<script>
setTimeout(function () { window.open("/child", "_blank", "left=50,top=60,width=500,height=400"); }, 0);
</script>"""

CHILD_PAGE = SHOWN + """<script>
setTimeout(function () { window.open("/from-child", "_blank"); }, 300);
</script>"""


class LinksTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=SHOWN),
            "/settings": Response(body=SHOWN),
            "/timesheet": Response(body=SHOWN),
            "/foreign-link": Response(body=FOREIGN_LINK_PAGE),
            "/opener": Response(body=OPENER_PAGE),
            "/child": Response(body=CHILD_PAGE),
            "/from-child": Response(body=SHOWN),
        })
        self.foreign = self.serve(FOREIGN_HOST, FOREIGN_PORT, {"/elsewhere": Response(body="foreign")})

    def test_a_same_tab_link_to_a_foreign_host_goes_to_the_default_handler(self):
        opened = self.sandbox.register_url_handler()
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/foreign-link"})
        p.wait_line(r"^\[desktop\]\[external\] Opening in system browser: " +
                    re.escape(f"http://{FOREIGN_HOST}/elsewhere?<redacted>") + "$")
        wait_until(lambda: FOREIGN_URL in opened.read_text().splitlines(), what="the handler to get the URL")
        self.assertEqual(self.foreign.requests, [])  # content stayed where it was
        # Without a GPU the program draws without GL where it can, and keeps
        # those settings to itself: the handler gets the user's environment.
        if only_software_gl():
            web = child_environments(p.proc.pid, "WebKitWebProcess")
            self.assertTrue(web)
            for env in web:
                self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")
                # The engine looks for a render node itself.
                self.assertNotIn("WEBKIT_WEB_RENDER_DEVICE_FILE", env)
        handler_env = self.sandbox.root / "opener-env.txt"
        wait_until(lambda: handler_env.exists() and handler_env.read_text(), what="the handler's environment")
        self.assertEqual(handler_env.read_text().split(), ["GDK_GL=unset", "WEBKIT_DISABLE_DMABUF_RENDERER=unset",
                                                           "WEBKIT_WEB_RENDER_DEVICE_FILE=unset",
                                                           "BRENVOLTA_OWN_RENDERING_VARIABLES=unset"])

    def test_window_open_of_an_application_page_opens_child_1(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/opener"})
        p.wait_line(r"^\[desktop\]\[new-window\] Opening internal window: " + re.escape(LOGGED_APP + "/child") + "$")
        p.wait_line(JS + "shown /child$")  # the bridge script works in the child
        windows = wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 2 and
                             find_windows(WINDOW_TITLE, p.proc.pid), what="two windows")
        sizes = [window_geometry(w)[2:] for w in windows]
        self.assertIn((500, 400), sizes)
        # The child's own request loads in content; no third window opens.
        p.wait_line(JS + "shown /from-child$")
        self.assertEqual(len(find_windows(WINDOW_TITLE, p.proc.pid)), 2)

    def test_a_start_link_is_handled_once_the_window_is_shown(self):
        p = self.start(args=["brenvolta://open?path=/timesheet"])
        p.main_window()
        p.wait_line(r"^\[desktop\]\[deep-link\] Received: brenvolta://open\?<redacted>$")
        p.wait_line(r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(LOGGED_APP + "/timesheet") + "$")
        p.wait_line(JS + "shown /timesheet$")

    def test_a_second_start_with_a_link_navigates_content_twice(self):
        first = self.start()
        first.main_window()
        first.wait_line(JS + "shown /$")
        second = self.start(args=["brenvolta://settings"])
        self.assertEqual(second.wait_exit(), 0)
        navigating = r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(LOGGED_APP + "/settings") + "$"
        wait_until(lambda: len(first.lines_matching(navigating)) == 2, what="two navigations")
        self.assertEqual(len(first.lines_matching(r"^\[desktop\]\[deep-link\] Received: brenvolta://settings$")), 2)
        first.wait_line(JS + "shown /settings$")
        self.assertEqual(len(find_windows(WINDOW_TITLE)), 1)

    def test_a_second_start_without_a_link_opens_nothing(self):
        first = self.start()
        first.main_window()
        second = self.start(args=["--anything"])
        self.assertEqual(second.wait_exit(), 0)
        self.assertEqual(first.lines_matching(r"deep-link"), [])
        self.assertEqual(len(find_windows(WINDOW_TITLE)), 1)


if __name__ == "__main__":
    unittest.main()
