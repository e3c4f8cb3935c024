"""The top-level navigation gate in the real program: every request of the
content's top-level document, its redirects included, is asked about before
it leaves the program, however the navigation started (reload, a form sent to
the page's own URL, history); requests of the page's subresources never are.

A refused navigation writes exactly one "Opening in system browser" line and
the foreign server receives nothing. Each page waits, after its navigation,
for the test's go-ahead and then loads /end: once /end is shown, the refused
load is over, so no late line or request can follow."""

import os
import re
import shutil
import signal
import threading
import unittest
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from bvtest import (BIN, FOREIGN_HOST, Program, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response, wait_until,
                    WHEN_ALLOWED_JS, window_geometry, xdotool)

JS = r"^\[desktop\]\[js\] "
OPENING = r"^\[desktop\]\[external\] Opening in system browser: "
FOREIGN_PORT = 47813
FOREIGN_ORIGIN = f"http://{FOREIGN_HOST}:{FOREIGN_PORT}"
FOREIGN_LOGGED = re.escape(f"http://{FOREIGN_HOST}/landing")

GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"

# `whenAllowed(stage, next)`: see bvtest.WHEN_ALLOWED_JS.
HEAD = """<script>
window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
""" + WHEN_ALLOWED_JS + """function thenEnd() { whenAllowed(1, function () { location.href = "/end"; }); }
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


# A foreign host off loopback (tests/e2e/hosts): over plain http the engine
# adds no fetch metadata; only its Accept and Upgrade-Insecure-Requests
# headers tell a document's request from a subresource's, and only the main
# frame's own load tells the top-level document's requests from a frame's.
EVIL_ADDRESS = "10.77.0.1"
EVIL = "http://evil.example"
LANDING = EVIL + "/landing"
PRIVATE_HOSTS = os.environ.get("BV_E2E_PRIVATE_HOSTS") == "1"

# `afterOpenings(n, next)`: polls the application server until the program
# has written n "Opening in system browser" lines.
BUSY_HEAD = """<script>
window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
var params = new URLSearchParams(location.search);
function afterOpenings(n, next) {
  var busy = false;
  var timer = setInterval(function () {
    if (busy) return;
    busy = true;
    fetch("/openings", { cache: "no-store" }).then(function (r) { return r.text(); })
      .then(function (text) { busy = false; if (+text >= n) { clearInterval(timer); next(); } },
            function () { busy = false; });
  }, 20);
}
// Leaves by a GET in odd rounds, by a form post with a password in even ones.
function leave(round) {
  if (round % 2 === 0) document.getElementById("f").submit();
  else location.href = "@LANDING@";
}
</script><form id="f" method="post" action="@LANDING@"><input name="user" value="ada">
<input name="password" value="s3cret-pw"></form>""".replace("@LANDING@", LANDING)

# Each round leaves for the foreign host while it adds same-origin frames,
# 8 per tick for 500 ms; the next round starts once the refusal is written.
# The last round shows /end.
FLOOD_PAGE = BUSY_HEAD + """<script>
var rounds = +params.get("rounds"), round = 0;
function next() {
  if (round === rounds) { location.href = "/end"; return; }
  round++;
  var ticks = 0;
  var timer = setInterval(function () {
    for (var i = 0; i < 8; i++) {
      var frame = document.createElement("iframe");
      frame.src = "/frame?" + round + "-" + ticks + "-" + i;
      document.body.appendChild(frame);
    }
    if (ticks++ === 5) leave(round);
    if (ticks === 50) {
      clearInterval(timer);
      afterOpenings(round, function () {
        document.querySelectorAll("iframe").forEach(function (f) { f.remove(); });
        next();
      });
    }
  }, 10);
}
addEventListener("load", next);
</script>"""

# Each round leaves for the foreign host while it fetches that URL every
# millisecond: after the first refusal the page still reports that URL.
RACE_PAGE = BUSY_HEAD + """<script>
var rounds = +params.get("rounds"), round = 0;
function next() {
  if (round === rounds) { location.href = "/end"; return; }
  round++;
  var fetches = setInterval(function () { fetch("@LANDING@", { mode: "no-cors" }).catch(function () {}); }, 1);
  leave(round);
  setTimeout(function () { clearInterval(fetches); afterOpenings(round, next); }, 300);
}
addEventListener("load", next);
</script>""".replace("@LANDING@", LANDING)

# A frame of the URL just refused, once the refusal is written, then a frame
# of the application's own.
REFUSED_FRAME_PAGE = BUSY_HEAD + """<script>
leave(1);
afterOpenings(1, function () {
  var frame = document.createElement("iframe");
  frame.src = "@LANDING@";
  document.body.appendChild(frame);
  var own = document.createElement("iframe");
  own.onload = function () { fetch("/report?frame=done"); };
  own.src = "/frame";
  document.body.appendChild(own);
});
</script>""".replace("@LANDING@", LANDING)

# Rounds of leaving through the application's /r, which redirects to the
# foreign host only once the page has changed its own address while the load
# is under way: pushState, replaceState, or history.back() after two
# pushStates; by a GET (302) or a form post with a password (307). The old
# document can no longer reach the network then, so it reports each change
# through the bridge (a "moved" line), and the test's server holds /r until
# a change after the request. The next round starts once the refusal is
# written, the last one shows /end.
MOVING_PAGE = BUSY_HEAD + """<script>
var rounds = params.get("rounds").split(","), round = 0;
function next() {
  if (round === rounds.length) { location.href = "/end"; return; }
  var how = rounds[round++].split("-"), move = how[0], post = how[1] === "post", tick = 0, current = round;
  var target = "/r?round=" + round + "&status=" + (post ? 307 : 302);
  if (post) { document.getElementById("f").action = target; document.getElementById("f").submit(); }
  else location.href = target;
  var mover = setInterval(function () {
    tick++;
    if (move === "push") history.pushState({}, "", "/pushed" + current + "-" + tick);
    if (move === "replace") history.replaceState({}, "", "/replaced" + current + "-" + tick);
    if (move === "back") {
      history.pushState({}, "", "/a" + current + "-" + tick);
      history.pushState({}, "", "/b" + current + "-" + tick);
      history.back();
    }
    window.__BRENVOLTA_DESKTOP__.logSpike("moved " + current);
  }, 20);
  afterOpenings(round, function () { clearInterval(mover); next(); });
}
addEventListener("load", next);
</script>"""

# Opens the page of the query's "page" in a child window.
OPENER_PAGE = """<script>window.open(new URLSearchParams(location.search).get("page"), "_blank");</script>"""

# Sent with Cross-Origin-Opener-Policy: the engine moves the view to a new
# web process. Each round leaves for the foreign host, in some rounds while
# it adds 200 same-origin frames; the last one shows /end.
COOP_PAGE = BUSY_HEAD + """<script>
var rounds = params.get("frames").split(","), round = 0;
function next() {
  if (round === rounds.length) { location.href = "/end"; return; }
  var frames = +rounds[round++];
  for (var i = 0; i < frames; i++) {
    var frame = document.createElement("iframe");
    frame.src = "/frame?" + round + "-" + i;
    document.body.appendChild(frame);
  }
  leave(round);
  afterOpenings(round, function () {
    document.querySelectorAll("iframe").forEach(function (f) { f.remove(); });
    next();
  });
}
addEventListener("load", next);
</script>"""

# The page before: asks the engine for its own URL many times (the program's
# former fence numbers ran up with each such request), then leaves for `then`.
BEFORE_PAGE = BUSY_HEAD + """<script>
var left = 40;
function again() {
  if (left-- === 0) { if (params.get("then")) location.href = params.get("then"); else fetch("/report?ready"); return; }
  fetch(location.href, { cache: "no-store" }).then(again, again);
}
again();
</script>"""

# Reached by a deep link: leaves for the foreign host at once.
DEEP_LINK_PAGE = """<script>location.href = "@LANDING@";</script>""".replace("@LANDING@", LANDING)

# The first page, at the foreign host: a fragment change, then a fetch and a
# frame of the page's own URL.
OWN_URL_PAGE = """<body><script>
if (window.top === window) {
  location.hash = "x";
  fetch(location.href).then(function (r) { return r.text(); })
    .then(function (t) { fetch("/report?fetch=" + t.length); }, function () { fetch("/report?fetch=failed"); });
  var frame = document.createElement("iframe");
  frame.onload = function () { fetch("/report?frame=loaded"); };
  frame.src = location.pathname;
  document.body.appendChild(frame);
}
</script>"""

# A link over the whole page, and a frame that navigates every 50 ms.
CLICK_PAGE = """<style>a { position: fixed; inset: 0; display: block; }
iframe { position: fixed; right: 0; bottom: 0; width: 40px; height: 40px; }</style>
<a href="bvtest:clicked">link</a><iframe id="busy"></iframe><script>
var k = 0;
setInterval(function () { document.getElementById("busy").src = "/frame?" + k++; }, 50);
window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
</script>"""


def web_processes(pid: int) -> list[int]:
    """The engine's web processes of the program `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            status = Path(f"/proc/{entry}/status").read_text() if entry.isdigit() else ""
        except OSError:
            continue
        if status.startswith("Name:\tWebKitWebProces") and f"PPid:\t{pid}\n" in status:
            found.append(int(entry))
    return found


def is_document_request(request) -> bool:
    """A navigation's request, as the engine sends it over plain http."""
    return (request.method != "GET" or "upgrade-insecure-requests" in request.headers
            or request.headers.get("accept", "").startswith("text/html"))


@unittest.skipUnless(PRIVATE_HOSTS, "needs the namespace's private hosts")
class BusyPageGateTest(E2ETestCase):
    """A refused navigation never leaves, and only the main frame's own loads
    are asked about, however busy the page."""

    def setUp(self):
        super().setUp()
        self.opened = self.sandbox.register_url_handler(schemes=("http", "https", "bvtest"))
        self.program = None
        self.app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/openings": lambda request: Response(body=str(self.openings()), content_type="text/plain",
                                                  headers={"Cache-Control": "no-store"}),
            "/frame": Response(body="<p>frame</p>"),
            "/report": Response(body="ok", content_type="text/plain"),
            "/back": Response(body=HEAD),
            "/end": Response(body=HEAD),
            "/r": self.held_redirect,
        })
        self.evil = self.serve(EVIL_ADDRESS, 80, {
            "/landing": Response(body="<p>landing</p>"),
            "/report": Response(body="ok", content_type="text/plain"),
        })

    def held_redirect(self, request):
        """/r: redirects to the foreign host once the page has changed its
        address after this request arrived."""
        query = parse_qs(urlsplit(request.path).query)
        moved = lambda: len(self.program.lines_matching(JS + f"moved {query['round'][0]}$"))
        before = moved()
        wait_until(lambda: moved() > before, what="the page to change its address")
        return Response(int(query["status"][0]), headers={"Location": LANDING})

    def openings(self) -> int:
        return len(self.program.lines_matching(OPENING)) if self.program else 0

    def run_page(self, page: str, query: str = ""):
        self.app.routes["/busy"] = Response(body=page)
        self.program = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/busy" + query})
        return self.program

    def documents(self):
        return [(r.method, r.path, r.body) for r in self.evil.requests if is_document_request(r)]


    def finish(self, program):
        """Waits for /end, or for a navigation that reached the foreign host."""
        wait_until(lambda: program.lines_matching(JS + "shown /end$") or self.documents(),
                   what="the last round")
        self.assertEqual(self.documents(), [])

    def test_frames_added_while_a_refused_navigation_waits_never_let_it_leave(self):
        # Were it let through, the foreign host would send the load back to
        # the application.
        self.evil.routes["/landing"] = Response(302, headers={"Location": WEB_APP_ORIGIN + "/back"})
        p = self.run_page(FLOOD_PAGE, "?rounds=4")
        self.finish(p)
        self.assertEqual(len(p.lines_matching(OPENING + re.escape(LANDING) + "$")), 4)
        self.assertEqual(p.lines_matching(JS + "shown /back$"), [])

    def test_fetches_racing_a_refused_navigation_never_let_the_next_one_leave(self):
        p = self.run_page(RACE_PAGE, "?rounds=4")
        self.finish(p)
        # One refusal for each navigation, none for a fetch.
        self.assertEqual(len(p.lines_matching(OPENING)), 4)
        self.assertNotIn(b"s3cret-pw", b"".join(r.body for r in self.evil.requests))

    def test_a_frame_of_the_url_just_refused_is_refused_silently(self):
        # Over plain http the engine cannot tell a frame's document request
        # from the page's: the frame is refused without a hand-off.
        p = self.run_page(REFUSED_FRAME_PAGE)
        wait_until(lambda: [r for r in self.app.requests if r.path == "/report?frame=done"]
                   or len(p.lines_matching(OPENING)) > 1, what="the frame's end")
        self.assertEqual(self.evil.requests, [])
        self.assertEqual(len(p.lines_matching(OPENING)), 1)
        wait_until(lambda: self.opened.read_text().splitlines() == [LANDING], what="the handler to get the link")

    def test_a_fetch_of_the_pages_own_url_after_a_fragment_change_loads_without_asking(self):
        self.evil.routes["/own"] = Response(body=OWN_URL_PAGE)
        p = self.start(env={"BRENVOLTA_APP_URL": EVIL + "/own"})
        reports = lambda: sorted(r.path for r in self.evil.requests if r.path.startswith("/report"))
        wait_until(lambda: reports() or p.lines_matching(OPENING), what="the fetch")
        self.assertEqual(reports(), ["/report?fetch=" + str(len(OWN_URL_PAGE.encode()))])
        # The frame of a refused host is refused silently (a refused frame
        # never reports its load).
        self.assertEqual([r.path for r in self.evil.requests if r.path == "/own"], ["/own", "/own"])
        self.assertEqual(p.lines_matching(OPENING), [])

    def assert_each_round_refused_once(self, program, rounds: int):
        self.assertEqual(self.evil.requests, [])
        self.assertEqual(program.lines_matching(JS + "shown /back$"), [])
        self.assertEqual(program.lines_matching(OPENING),
                         ["[desktop][external] Opening in system browser: " + LANDING] * rounds)
        wait_until(lambda: self.opened.read_text().splitlines() == [LANDING] * rounds,
                   what="the handler to get each link")

    def test_a_page_moving_its_own_address_during_a_redirect_never_lets_the_redirect_leave(self):
        # Were it let through, the foreign host would bounce the load back.
        self.evil.routes["/landing"] = Response(302, headers={"Location": WEB_APP_ORIGIN + "/back"})
        rounds = "push-get,push-post,replace-get,replace-post,back-get,back-post"
        p = self.run_page(MOVING_PAGE, "?rounds=" + rounds)
        self.finish(p)
        self.assert_each_round_refused_once(p, 6)
        self.assertEqual(sorted(r.method for r in self.app.requests if r.path.startswith("/r?")),
                         ["GET"] * 3 + ["POST"] * 3)

    def test_a_child_window_moving_its_own_address_during_a_redirect_never_lets_the_redirect_leave(self):
        self.app.routes["/moving"] = Response(body=MOVING_PAGE)
        p = self.run_page(OPENER_PAGE, "?page=/moving%3Frounds%3Dpush-post,replace-get,back-get")
        self.finish(p)
        self.assert_each_round_refused_once(p, 3)

    def test_a_page_in_the_web_process_its_opener_policy_moved_it_to_is_still_asked(self):
        self.app.routes["/coop"] = Response(body=COOP_PAGE, headers={"Cross-Origin-Opener-Policy": "same-origin"})
        p = self.run_page(BEFORE_PAGE, "?then=/coop%3Fframes%3D0,0,0,200,200")
        self.finish(p)
        self.assert_each_round_refused_once(p, 5)

    def test_a_deep_link_after_the_web_process_crashed_is_still_asked(self):
        self.app.routes["/go"] = Response(body=DEEP_LINK_PAGE)
        p = self.run_page(BEFORE_PAGE)
        for round_ in range(1, 4):
            wait_until(lambda: [r for r in self.app.requests if r.path == "/report?ready"] or round_ > 1,
                       what="the page to be ready")
            for pid in web_processes(p.proc.pid):
                os.kill(pid, signal.SIGKILL)
            # Another argument beside the link: the running program handles it once.
            self.assertEqual(self.start(args=["--once", f"brenvolta://go?round={round_}"]).wait_exit(), 0)
            wait_until(lambda: len(p.lines_matching(OPENING)) == round_ or self.documents(),
                       what=f"round {round_}")
            self.assertEqual(self.documents(), [])
        self.assert_each_round_refused_once(p, 3)

    def test_every_click_on_a_link_is_handed_over_while_a_frame_navigates(self):
        p = self.run_page(CLICK_PAGE)
        wid = p.main_window()
        p.wait_line(JS + "shown /busy$")
        _, _, width, height = window_geometry(wid)
        refused = lambda: p.lines_matching(r"without a user gesture", "stderr")
        for clicks in range(1, 4):
            xdotool("mousemove", "--window", wid, str(width // 2), str(height // 2), "click", "1")
            wait_until(lambda: len(self.opened.read_text().splitlines()) == clicks or refused(),
                       what=f"click {clicks} to be handed over")
            self.assertEqual(refused(), [])
        self.assertEqual(self.opened.read_text().splitlines(), ["bvtest:clicked"] * 3)
        self.assertEqual(len(p.lines_matching(OPENING)), 3)


if __name__ == "__main__":
    unittest.main()
