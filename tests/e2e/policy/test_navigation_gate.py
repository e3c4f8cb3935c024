"""The top-level navigation gate in the real program: every request of the
content's top-level document, its redirects included, is asked about before
it leaves the program, however the navigation started (reload, a form sent to
the page's own URL, history); requests of the page's subresources never are.

A refused navigation writes exactly one "Opening in system browser" line and
the foreign server receives nothing. Each page waits, after its navigation,
for the test's go-ahead and then loads /end: once /end is shown, the refused
load is over, so no late line or request can follow."""

import re
import threading
import unittest

from bvtest import FOREIGN_HOST, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response, wait_until

JS = r"^\[desktop\]\[js\] "
OPENING = r"^\[desktop\]\[external\] Opening in system browser: "
FOREIGN_PORT = 47813
FOREIGN_ORIGIN = f"http://{FOREIGN_HOST}:{FOREIGN_PORT}"
FOREIGN_LOGGED = re.escape(f"http://{FOREIGN_HOST}/landing")

GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"

# `whenAllowed(stage, next)`: polls the application server (plain fetches,
# which the gate never asks about) until the test has reached `stage`.
HEAD = """<script>
window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
function whenAllowed(stage, next) {
  var busy = false;
  var timer = setInterval(function () {
    if (busy) return;
    busy = true;
    fetch("/continue?stage=" + stage, { cache: "no-store" }).then(function (r) { return r.text(); })
      .then(function (text) {
        busy = false;
        if (text === "go") { clearInterval(timer); next(); }
      }, function () { busy = false; });
  }, 50);
}
function thenEnd() { whenAllowed(1, function () { location.href = "/end"; }); }
</script>"""

RELOAD_PAGE = HEAD + """<script>
setTimeout(function () { location.reload(); }, 0);
thenEnd();
</script>"""

FORM_PAGE = HEAD + """<form id="f" method="post" action="/form">
<input name="user" value="ada"><input name="password" value="s3cret-pw">
</form><script>
setTimeout(function () { document.getElementById("f").submit(); }, 0);
thenEnd();
</script>"""

# Leaves only once loaded: an earlier page-started navigation would replace
# this page's history entry instead of adding one.
HOP_PAGE = HEAD + """<script>
addEventListener("load", function () { setTimeout(function () { location.href = "/next"; }, 0); });
</script>"""

BACK_PAGE = HEAD + """<script>
setTimeout(function () { history.back(); }, 0);
thenEnd();
</script>"""

IMAGE_PAGE = HEAD + """<a id="out" href="@FOREIGN@/landing">raus</a><script>
setTimeout(function () { document.getElementById("out").click(); }, 0);
whenAllowed(1, function () {
  var image = new Image();
  image.onload = function () { fetch("/report?image=loaded"); };
  image.onerror = function () { fetch("/report?image=failed"); };
  image.src = "@FOREIGN@/landing";
});
</script>""".replace("@FOREIGN@", FOREIGN_ORIGIN)

# Served by the foreign server as the first page (BRENVOLTA_APP_URL): the
# program shows it, and the gate refuses any navigation to its host.
SAME_URL_FETCH_PAGE = """<script>
history.pushState({}, "", "/x");
fetch("/x").then(function (r) { return r.text(); })
  .then(function (text) { fetch("/report?fetch=" + text); }, function () { fetch("/report?fetch=failed"); });
</script>"""

MAIL_PAGE = HEAD + """<a id="mail" href="mailto:someone@example.com">mail</a><script>
setTimeout(function () { document.getElementById("mail").click(); }, 0);
whenAllowed(1, function () { document.getElementById("mail").click(); });
whenAllowed(2, function () {
  var image = new Image();
  image.onload = image.onerror = function () { fetch("/report?image=done"); };
  image.src = "mailto:someone@example.com";
});
whenAllowed(3, function () { location.href = "/end"; });
</script>"""


class NavigationGateTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.opened = self.sandbox.register_url_handler()
        self.stage = 0
        self.hits: dict[str, int] = {}
        self.lock = threading.Lock()
        self.server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/continue": self.continue_route,
            "/report": Response(body="ok", content_type="text/plain"),
            "/end": Response(body=HEAD),
        })
        self.foreign = self.serve(FOREIGN_HOST, FOREIGN_PORT, {
            "/landing": Response(body=GIF, content_type="image/gif"),
            "/spa": Response(body=SAME_URL_FETCH_PAGE),
            "/x": Response(body="same-url", content_type="text/plain"),
            "/report": Response(body="ok", content_type="text/plain"),
        })

    def continue_route(self, request):
        wanted = int(request.path.rsplit("=", 1)[-1])
        return Response(body="go" if self.stage >= wanted else "wait", content_type="text/plain",
                        headers={"Cache-Control": "no-store"})

    def nth_request(self, path: str, first: Response, later: Response):
        """A route that answers its first request with `first`, later ones with `later`."""
        def route(request):
            with self.lock:
                self.hits[path] = self.hits.get(path, 0) + 1
                return first if self.hits[path] == 1 else later
        self.server.routes[path] = route

    def go_on(self, stage: int = 1):
        self.stage = stage

    def finish(self, program):
        """Lets the page go on to /end and waits until it is shown."""
        self.go_on()
        program.wait_line(JS + "shown /end$")

    def reports(self, server) -> list[str]:
        return [r.path for r in server.requests if r.path.startswith("/report")]

    def assert_refused_once(self, program):
        program.wait_line(OPENING + FOREIGN_LOGGED + "$")
        self.finish(program)
        self.assertEqual(len(program.lines_matching(OPENING)), 1)
        self.assertEqual([(r.method, r.path, r.body) for r in self.foreign.requests], [])

    def test_a_reload_redirected_to_a_foreign_host_is_asked_before_it_is_sent(self):
        self.nth_request("/reload", Response(body=RELOAD_PAGE),
                         Response(302, headers={"Location": FOREIGN_ORIGIN + "/landing"}))
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/reload"})
        self.assert_refused_once(p)
        self.assertEqual(self.hits["/reload"], 2)  # the reload itself went to the application

    def test_a_form_sent_to_its_own_url_and_redirected_away_is_asked_before_it_is_sent(self):
        for status in (303, 307):
            with self.subTest(status=status):
                posts = []

                def form(request, status=status):
                    if request.method == "POST":
                        posts.append(request.body)
                        return Response(status, headers={"Location": FOREIGN_ORIGIN + "/landing"})
                    return Response(body=FORM_PAGE)
                self.server.routes["/form"] = form
                self.stage = 0
                self.foreign.requests.clear()
                p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/form"})
                try:
                    self.assert_refused_once(p)
                    # The form reached its own server once; the foreign one
                    # saw neither the request nor the password.
                    self.assertEqual(posts, [b"user=ada&password=s3cret-pw"])
                finally:
                    p.stop()  # the next start must not find it running

    def test_going_back_into_a_url_that_now_redirects_away_is_asked_before_it_is_sent(self):
        self.nth_request("/hop", Response(body=HOP_PAGE, headers={"Cache-Control": "no-store"}),
                         Response(302, headers={"Location": FOREIGN_ORIGIN + "/landing", "Cache-Control": "no-store"}))
        # Going back must load /hop again: "Clear-Site-Data" keeps the page
        # it leaves out of the engine's back/forward cache, "no-store" its
        # response out of the HTTP cache.
        self.server.routes["/next"] = Response(body=BACK_PAGE, headers={"Clear-Site-Data": '"cache"'})
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/hop"})
        p.wait_line(JS + "shown /next$")
        self.assert_refused_once(p)
        self.assertEqual(self.hits["/hop"], 2)

    def test_an_image_of_a_url_just_refused_loads_without_asking(self):
        self.server.routes["/image"] = Response(body=IMAGE_PAGE)
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/image"})
        p.wait_line(OPENING + FOREIGN_LOGGED + "$")
        self.go_on()
        wait_until(lambda: self.reports(self.server), what="the image's outcome")
        self.assertEqual(self.reports(self.server), ["/report?image=loaded"])
        self.assertEqual(len(p.lines_matching(OPENING)), 1)
        # Only the image reached the foreign server; the link went to the handler.
        self.assertEqual([(r.method, r.path, r.headers.get("sec-fetch-dest")) for r in self.foreign.requests],
                         [("GET", "/landing", "image")])
        wait_until(lambda: self.opened.read_text().splitlines() == [FOREIGN_ORIGIN + "/landing"],
                   what="the handler to get the link")

    def test_a_fetch_of_the_url_just_pushed_loads_without_asking(self):
        # The first page is on a host the gate refuses: asking about the
        # fetch would cancel it and open the system browser.
        p = self.start(env={"BRENVOLTA_APP_URL": FOREIGN_ORIGIN + "/spa"})
        wait_until(lambda: self.reports(self.foreign), what="the fetch's outcome")
        self.assertEqual(self.reports(self.foreign), ["/report?fetch=same-url"])
        self.assertEqual(p.lines_matching(OPENING), [])

    def test_a_mail_link_is_asked_at_each_click_and_an_image_of_it_never(self):
        self.server.routes["/mail"] = Response(body=MAIL_PAGE)
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/mail"})
        mail = OPENING + "mailto:"
        p.wait_line(mail)
        self.go_on(1)
        wait_until(lambda: len(p.lines_matching(mail)) == 2, what="the second click's hand-off")
        self.go_on(2)
        wait_until(lambda: self.reports(self.server), what="the image's outcome")
        self.go_on(3)
        p.wait_line(JS + "shown /end$")
        self.assertEqual(len(p.lines_matching(OPENING)), 2)
        wait_until(lambda: self.opened.read_text().splitlines() == ["mailto:someone@example.com"] * 2,
                   what="the handler to get both clicks")


if __name__ == "__main__":
    unittest.main()
