"""The connecting page's two buttons in the real window, as a person presses
them: with the page-bridge script (on the local-page origin) the website
button goes through the native command; without it (the same page on an
origin the script leaves alone) through window.open and the new-window road.
The retry button loads the web application origin either way."""

import os
import time
import unittest

from bvtest import (DEADLINE, SOURCE_DIR, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response,
                    wait_until, xdotool)
from probe_pages import FOREIGN_HOST, FOREIGN_ORIGIN, FOREIGN_PORT

LOCAL_ORIGIN = os.environ.get("BV_LOCAL_ORIGIN", "")
PUBLIC_WEBSITE = os.environ.get("BV_PUBLIC_WEBSITE", "")
WEBSITE_URL = PUBLIC_WEBSITE + "/"
EXTERNAL_LINE = r"^\[desktop\]\[external\] Opening in system browser: "

LANDED = """<!doctype html><html><body><script>fetch("/landed");</script>landed</body></html>"""


def connecting_page_on_another_origin() -> str:
    """The connecting page's source with the build's values filled in, as the
    program serves it."""
    text = (SOURCE_DIR / "web" / "index.html").read_text(encoding="utf-8")
    website_host = PUBLIC_WEBSITE.split("://", 1)[1].split("/", 1)[0]
    for key, value in {
        "@@WEB_APP_ORIGIN@@": WEB_APP_ORIGIN, "@@WEB_APP_HOST@@": f"{WEB_APP_HOST}:{WEB_APP_PORT}",
        "@@PUBLIC_WEBSITE@@": PUBLIC_WEBSITE, "@@PUBLIC_WEBSITE_HOST@@": website_host,
    }.items():
        text = text.replace(key, value)
    assert "@@" not in text, "a value of the page is not filled in"
    return text


class ConnectingPageTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not LOCAL_ORIGIN or not PUBLIC_WEBSITE:
            self.skipTest("BV_LOCAL_ORIGIN and BV_PUBLIC_WEBSITE are not set")
        self.opened = self.sandbox.register_url_handler(("http", "https"))
        self.app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=LANDED),
                                                           "/landed": Response(body="", content_type="text/plain")})
        self.foreign = self.serve(FOREIGN_HOST, FOREIGN_PORT,
                                  {"/connecting": Response(body=connecting_page_on_another_origin())})

    def press(self, p, keys, done, what):
        """Focuses the page and presses `keys` until `done()` holds: until the
        page has loaded, the keys find no button."""
        wid = p.main_window()
        end = time.monotonic() + DEADLINE
        while not done():
            self.assertLess(time.monotonic(), end, f"never saw {what}")
            # An empty spot of the page, below the card.
            xdotool("mousemove", "--window", wid, "--sync", "20", "600")
            xdotool("click", "1")
            xdotool("key", *keys)
            try:
                wait_until(done, timeout=2, what=what)
            except AssertionError:
                pass

    def opened_urls(self):
        return [l for l in self.opened.read_text().splitlines() if l]

    def landed(self):
        return any(r.path.startswith("/landed") for r in self.app.requests)

    def run_buttons(self, p):
        self.press(p, ["Tab", "Tab", "Return"], lambda: WEBSITE_URL in self.opened_urls(), "the website opened")
        self.assertFalse(self.landed())
        self.press(p, ["Tab", "Return"], self.landed, "the web application loaded")
        self.assertEqual(self.opened_urls(), [WEBSITE_URL] * len(self.opened_urls()))

    def test_with_the_bridge(self):
        p = self.start(env={"BRENVOLTA_APP_URL": LOCAL_ORIGIN + "/"})
        self.run_buttons(p)
        # The native command writes no line; only the new-window road does.
        self.assertEqual(p.lines_matching(EXTERNAL_LINE), [])

    def test_without_the_bridge(self):
        p = self.start(env={"BRENVOLTA_APP_URL": FOREIGN_ORIGIN + "/connecting"})
        self.run_buttons(p)
        p.wait_line(EXTERNAL_LINE)
        self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    unittest.main()
