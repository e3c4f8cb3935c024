"""The GTK backend of the shell, end to end, through the probe application.

The probe (shell_probe.cpp) opens window "main" with the webviews "child-top"
(40 px strip) and "content", reports every admitted `spike_log` as a
"[probe][js] <webview> <message>" line, echoes `print_current_window` calls,
and prints what its navigation, new-window and download hooks see.
"""

import os
import shutil
import unittest
from pathlib import Path

import bvtest
from bvtest import FOREIGN_HOST, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, Response

PROBE = os.environ.get("BV_SHELL_PROBE", "")
FOREIGN_PORT = 47820
FOREIGN_ORIGIN = f"http://{FOREIGN_HOST}:{FOREIGN_PORT}"
LOCAL_ORIGIN = "brenvolta-app://brenvolta.localhost"

LOG_JS = """
function log(m) { return window.__BRENVOLTA_SHELL__.invoke('spike_log', {message: String(m)}); }
"""


def page(script: str, body: str = "") -> str:
    return f"<!doctype html><html><head><script>{LOG_JS}{script}</script></head><body>{body}</body></html>"


class ShellBackendTest(bvtest.E2ETestCase):
    def setUp(self):
        if not PROBE or not Path(PROBE).exists():
            self.skipTest("the shell probe is not built")
        self.sandbox = bvtest.Sandbox(self.id().rsplit(".", 1)[-1][:40])
        self._programs = []
        self._servers = []
        self.pages = self.sandbox.root / "pages"
        self.pages.mkdir()
        self.downloads = self.sandbox.root / "downloads"
        self.downloads.mkdir()
        (self.pages / "top.html").write_text(page(
            "log('top ' + innerWidth + 'x' + innerHeight);"
            "addEventListener('resize', function () { log('top ' + innerWidth + 'x' + innerHeight); });"))
        (self.pages / "index.html").write_text(page(
            "log('index ' + location.href + ' ' + innerWidth + 'x' + innerHeight);"
            "addEventListener('resize', function () { log('index ' + innerWidth + 'x' + innerHeight); });"))

    def probe(self, content: str, top: str = "local:top.html", init: str = "", sandbox=None):
        env = {"BV_PROBE_PAGES": str(self.pages), "BV_PROBE_TOP": top, "BV_PROBE_CONTENT": content,
               "BV_PROBE_INIT": init, "BV_PROBE_DOWNLOADS": str(self.downloads)}
        p = bvtest.Program(sandbox or self.sandbox, (), env, binary=PROBE)
        self._programs.append(p)
        return p

    # --- windows and local pages -----------------------------------------------------

    def test_two_webviews_share_the_window_and_follow_the_layout(self):
        p = self.probe("local:index.html")
        p.wait_line(r"^\[probe\]\[js\] child-top top 800x40$")
        p.wait_line(r"^\[probe\]\[js\] content index " + LOCAL_ORIGIN + r"/index.html 800x560$")
        wid = bvtest.wait_until(lambda: bvtest.find_window("bv shell probe"), what="probe window")
        bvtest.xdotool("windowsize", wid, "1000", "700")
        p.wait_line(r"^\[probe\]\[window\] resized 1000x700$")
        p.wait_line(r"^\[probe\]\[js\] child-top top 1000x40$")
        p.wait_line(r"^\[probe\]\[js\] content index 1000x660$")

    def test_the_exit_event_still_reaches_folders_and_state(self):
        # The real order: close, exit request, the loop ends, then the exit event.
        p = self.probe("local:index.html")
        p.wait_line(r"^\[probe\] ready$")
        wid = bvtest.wait_until(lambda: bvtest.find_window("bv shell probe", p.proc.pid), what="probe window")
        bvtest.close_window(wid)
        self.assertEqual(p.wait_exit(), 0)
        events = p.lines_matching(r"^\[probe\] (exit|wrote|.* no folder)")
        self.assertEqual(events, ["[probe] exit requested", "[probe] wrote exit-request.txt",
                                  "[probe] exit", "[probe] wrote exit.txt"])
        for name in ("exit-request.txt", "exit.txt"):
            self.assertEqual((self.sandbox.app_config_dir / name).read_text(), "state of the probe")

    def test_local_pages_fall_back_to_the_index_page(self):
        (self.pages / "docs").mkdir()
        (self.pages / "docs" / "index.html").write_text(page("log('docs index ' + location.pathname);"))
        (self.pages / "plain.html").write_text(page("log('plain ' + location.pathname);"))
        p = self.probe("local:no/such/page")
        p.wait_line(r"^\[probe\]\[js\] content index " + LOCAL_ORIGIN + r"/no/such/page 800x560$")
        p.stop()
        p = self.probe("local:docs")
        p.wait_line(r"^\[probe\]\[js\] content docs index /docs$")
        p.stop()
        p = self.probe("local:plain")
        p.wait_line(r"^\[probe\]\[js\] content plain /plain$")

    # --- scripts and the bridge -----------------------------------------------------------

    def test_init_script_runs_first_and_only_in_the_top_frame(self):
        frame = "<script>parent.postMessage('frame init=' + window.__probeInit, '*');</script>"
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=page(
                "log('top init=' + window.__probeInit);"
                "addEventListener('message', function (e) { log(e.data); });",
                '<iframe src="/frame.html"></iframe>')),
            "/frame.html": Response(body=frame),
        })
        p = self.probe(WEB_APP_ORIGIN + "/", init="window.__probeInit = document.readyState + '/' + (document.head === null);")
        p.wait_line(r"^\[probe\]\[js\] content top init=loading/true$")
        p.wait_line(r"^\[probe\]\[js\] content frame init=undefined$")

    def test_admission_answers_and_refusals_reach_the_page(self):
        script = (
            "function report(name, p) { p.then(function (v) { log(name + ' resolved ' + JSON.stringify(v)); },"
            " function (e) { log(name + ' rejected ' + typeof e + ' ' + e); }); }"
            "report('nav_back', window.__BRENVOLTA_SHELL__.invoke('nav_back', {}));"
            "report('Spike_Log', window.__BRENVOLTA_SHELL__.invoke('Spike_Log', {message: 'x'}));"
            "report('echo', window.__BRENVOLTA_SHELL__.invoke('print_current_window', {a: [1, 'b']}));"
            "report('bytes', window.__BRENVOLTA_SHELL__.invoke('print_current_window', new Uint8Array([104, 105])));"
            "report('missing', window.__BRENVOLTA_SHELL__.invoke('spike_log', {}));")
        (self.pages / "admission.html").write_text(page(script))
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/app": Response(body=page(script))})
        p = self.probe("local:admission.html")
        p.wait_line(r"^\[probe\]\[js\] content nav_back rejected string Command nav_back not allowed by ACL$")
        p.wait_line(r"^\[probe\]\[js\] content Spike_Log rejected string Command Spike_Log not allowed by ACL$")
        p.wait_line(r'^\[probe\]\[js\] content echo resolved \{"args":\{"a":\[1,"b"\]\},"page":"local",'
                    r'"url":"' + LOCAL_ORIGIN + r'/admission.html","webview":"content","window":"main"\}$')
        p.wait_line(r'^\[probe\]\[js\] content bytes resolved \{"args":\{\},"page":"local","raw":"hi"')
        p.wait_line(r"^\[probe\]\[js\] content missing rejected string invalid args `message` for command "
                    r"`spike_log`: command spike_log missing required key message$")
        p.stop()
        p = self.probe(WEB_APP_ORIGIN + "/app")
        p.wait_line(r'^\[probe\]\[js\] content echo resolved .*"page":"remote","url":"' + WEB_APP_ORIGIN + r'/app"')
        p.wait_line(r"^\[probe\]\[js\] content nav_back rejected string Command nav_back not allowed by ACL$")

    def test_foreign_origin_is_refused(self):
        self.serve(FOREIGN_HOST, FOREIGN_PORT, {
            "/": Response(body="<script>window.__BRENVOLTA_SHELL__.invoke('spike_log', {message: 'foreign'})"
                               ".then(function () { location.href = '/blocked?admitted'; },"
                               " function (e) { location.href = '/blocked?' + encodeURIComponent(typeof e + ':' + e); });"
                               "</script>")})
        p = self.probe(FOREIGN_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[nav\] cancelled " + FOREIGN_ORIGIN +
                    r"/blocked\?string%3ACommand%20spike_log%20not%20allowed%20by%20ACL$")
        self.assertEqual(p.lines_matching(r"\[probe\]\[js\]"), [l for l in p.lines_matching(r"child-top")])

    def test_cross_origin_iframe_cannot_reach_the_bridge(self):
        frame = (
            "<script>var r = [];"
            "r.push('own=' + typeof window.__BRENVOLTA_SHELL__);"
            "try { r.push('parent=' + typeof parent.__BRENVOLTA_SHELL__); } catch (e) { r.push('parent=blocked'); }"
            "r.push('handler=' + typeof (window.webkit && window.webkit.messageHandlers"
            " && window.webkit.messageHandlers.bvInvoke));"
            "try { parent.document.dispatchEvent(new CustomEvent('bv-shell-relay-ready')); r.push('dom=reached'); }"
            " catch (e) { r.push('dom=blocked'); }"
            "parent.postMessage(JSON.stringify({cmd: 'spike_log', args: {message: 'forged'}}), '*');"
            "parent.postMessage(r.join(' '), '*');</script>")
        self.serve(FOREIGN_HOST, FOREIGN_PORT, {"/frame.html": Response(body=frame)})
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=page("addEventListener('message', function (e) { log('from frame: ' + e.data); });",
                                    f'<iframe src="{FOREIGN_ORIGIN}/frame.html"></iframe>'))})
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[js\] content from frame: own=undefined parent=blocked handler=undefined dom=blocked$")
        self.assertFalse(p.lines_matching(r"\[probe\]\[js\] content forged"))

    # --- hooks --------------------------------------------------------------------------------

    def test_navigation_hook_cancels(self):
        server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=page("log('start'); location.href = '/blocked.html';")),
            "/blocked.html": Response(body=page("log('must not load');")),
        })
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[js\] content start$")
        p.wait_line(r"^\[probe\]\[nav\] cancelled " + WEB_APP_ORIGIN + r"/blocked.html$")
        self.assertFalse([r for r in server.requests if r.path.startswith("/blocked")])
        # The first page, chosen by the application, does not pass the hook.
        self.assertFalse(p.lines_matching(r"\[probe\]\[nav\] allowed " + WEB_APP_ORIGIN + r"/$"))

    def test_frame_navigations_never_reach_the_navigation_hook(self):
        # A cross-origin frame loads, navigates itself by location, form GET and
        # POST and a redirect, all to URLs the hook would refuse.
        step = ("<script>var steps = {'/blocked-frame': '/blocked-2', '/blocked-2': 'get',"
                " '/blocked-get': 'post', '/blocked-post': '/blocked-redirect', '/blocked-target': null};"
                "var next = steps[location.pathname];"
                "parent.postMessage('frame ' + location.pathname + ' ' + document.body.dataset.m, '*');"
                "if (next === 'get' || next === 'post') {"
                " var f = document.createElement('form'); f.method = next; f.action = '/blocked-' + next;"
                " var i = document.createElement('input'); i.name = 'a'; i.value = '1'; f.appendChild(i);"
                " document.body.appendChild(f); f.submit(); }"
                "else if (next) location.href = next;</script>")
        frame = lambda req: Response(body=f'<body data-m="{req.method}">{step}</body>')
        foreign = self.serve(FOREIGN_HOST, FOREIGN_PORT, {
            "/blocked-frame": frame, "/blocked-2": frame, "/blocked-get": frame, "/blocked-post": frame,
            "/blocked-redirect": Response(302, headers={"Location": "/blocked-target"}),
            "/blocked-target": frame,
        })
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=page("addEventListener('message', function (e) { log(e.data); });",
                                    f'<iframe src="{FOREIGN_ORIGIN}/blocked-frame"></iframe>'))})
        p = self.probe(WEB_APP_ORIGIN + "/")
        for line in ("/blocked-frame GET", "/blocked-2 GET", "/blocked-get GET", "/blocked-post POST",
                     "/blocked-target GET"):
            p.wait_line(r"^\[probe\]\[js\] content frame " + line + "$")
        self.assertEqual(p.lines_matching(r"\[probe\]\[nav\]"), [])
        self.assertEqual([r.body for r in foreign.requests if r.method == "POST"], [b"a=1"])

    def test_top_level_navigations_pass_the_hook_before_their_requests(self):
        # Each way a page leaves: allowed ones load, refused ones are cancelled
        # before the server sees them, and the page stays.
        steps = {
            "link": "var a = document.createElement('a'); a.href = '" + FOREIGN_ORIGIN + "/blocked-link';"
                    " document.body.appendChild(a); a.click();",
            "location": "location.href = '" + FOREIGN_ORIGIN + "/blocked-location';",
            "get": "form('get', '" + FOREIGN_ORIGIN + "/blocked-get');",
            "post": "form('post', '/blocked-post');",
            "post-again": "form('post', '/blocked-post');",
            "link-again": "document.querySelector('a').click();",
            "redirect": "location.href = '/redirect';",
        }
        order = list(steps) + ["done"]
        script = ("function form(method, action) { var f = document.createElement('form'); f.method = method;"
                  " f.action = action; var i = document.createElement('input'); i.name = 'a'; i.value = '1';"
                  " f.appendChild(i); document.body.appendChild(f); f.submit(); }"
                  "var order = " + repr(order) + "; var steps = {" +
                  ",".join(f"'{k}': function () {{ {v} }}" for k, v in steps.items()) + "};"
                  "function run(i) { log('step ' + order[i]); if (steps[order[i]]) { steps[order[i]]();"
                  " setTimeout(function () { run(i + 1); }, 300); } }"
                  "addEventListener('load', function () { run(0); });")
        app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=page(script)),
            "/redirect": Response(302, headers={"Location": FOREIGN_ORIGIN + "/blocked-redirect"}),
            "/next": Response(body=page("log('next loaded ' + location.pathname);")),
        })
        foreign = self.serve(FOREIGN_HOST, FOREIGN_PORT, {})
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[js\] content step done$")
        for target in (FOREIGN_ORIGIN + "/blocked-link", FOREIGN_ORIGIN + "/blocked-location",
                       FOREIGN_ORIGIN + r"/blocked-get\?a=1", WEB_APP_ORIGIN + "/blocked-post",
                       FOREIGN_ORIGIN + "/blocked-redirect"):
            p.wait_line(r"^\[probe\]\[nav\] cancelled " + target + "$")
        p.wait_line(r"^\[probe\]\[nav\] allowed " + WEB_APP_ORIGIN + "/redirect$")
        self.assertEqual(foreign.requests, [])
        self.assertEqual([r.path for r in app.requests if r.method == "POST"], [])
        # Each navigation passed the hook once, a repeated one again.
        self.assertEqual(len(p.lines_matching(r"\[probe\]\[nav\]")), 8)
        self.assertEqual(len(p.lines_matching(r"\[probe\]\[nav\] cancelled " + WEB_APP_ORIGIN + "/blocked-post$")), 2)
        # An allowed navigation loads.
        p2_script = "location.href = '/next';"
        p.stop()
        app.routes["/"] = Response(body=page("if (!sessionStorage.x) { sessionStorage.x = 1; " + p2_script + " }"))
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[nav\] allowed " + WEB_APP_ORIGIN + "/next$")
        p.wait_line(r"^\[probe\]\[js\] content next loaded /next$")

    def test_without_the_extension_no_web_page_is_shown(self):
        # A copy of the probe away from the build tree finds no web-process
        # extension: a request from outside would leave before it is checked,
        # so none is made at all; the local pages still load.
        copy = self.sandbox.root / "bin" / "probe"
        copy.parent.mkdir()
        shutil.copy(PROBE, copy)
        app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=page("log('must not load');"))})
        (self.pages / "away.html").write_text(page(
            "addEventListener('load', function () { location.href = '" + WEB_APP_ORIGIN + "/';"
            " setTimeout(function () { log('still here'); }, 500); });"))
        env = {"BV_PROBE_PAGES": str(self.pages), "BV_PROBE_TOP": "local:top.html",
               "BV_PROBE_CONTENT": "local:away.html", "BV_PROBE_DOWNLOADS": str(self.downloads)}
        p = bvtest.Program(self.sandbox, (), env, binary=str(copy))
        self._programs.append(p)
        p.wait_line(r"^\[probe\]\[js\] \S+ top \d+x\d+$")
        p.wait_line(r"^\[probe\]\[js\] content still here$")
        self.assertEqual(p.lines_matching(r"navigation extension", "stderr"),
                         ["[desktop][window] navigation extension not found; web pages are not shown"])
        self.assertEqual(app.requests, [])
        self.assertFalse(p.lines_matching(r"must not load"))

    def test_window_open_creates_a_related_child_window(self):
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=page(
                "addEventListener('load', function () {"
                " var w = window.open('/child.html', '_blank', 'left=100,top=120,width=300,height=200');"
                " log('opened ' + (w !== null)); });")),
            "/child.html": Response(body=page("log('child ' + innerWidth + 'x' + innerHeight + ' ' + location.pathname);")),
        })
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[new-window\] child-1 " + WEB_APP_ORIGIN + r"/child.html$")
        p.wait_line(r"^\[probe\]\[js\] content opened true$")
        p.wait_line(r"^\[probe\]\[child-nav\] " + WEB_APP_ORIGIN + r"/child.html$")
        p.wait_line(r"^\[probe\]\[js\] child-1 child 300x200 /child.html$")
        wid = bvtest.wait_until(lambda: bvtest.find_window("bv probe child"), what="child window")
        bvtest.wait_until(lambda: bvtest.window_geometry(wid)[2:] == (300, 200), what="child window at 300x200")

    def test_storage_persists_across_restarts(self):
        script = ("log('stored=' + localStorage.getItem('k') + ' cookie=' + (document.cookie || '-'));"
                  "localStorage.setItem('k', 'v1'); document.cookie = 'c=1; max-age=3600';"
                  "log('written');")
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=page(script))})
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[js\] content stored=null cookie=-$")
        p.wait_line(r"^\[probe\]\[js\] content written$")
        bvtest.close_window(bvtest.wait_until(lambda: bvtest.find_window("bv shell probe")))
        self.assertEqual(p.wait_exit(), 0)
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[js\] content stored=v1 cookie=c=1$")
        self.assertTrue((self.sandbox.app_data_dir / "webview").is_dir())

    def test_download_reaches_the_handler(self):
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/": Response(body=page("log('ready'); location.href = '/report.csv';")),
            "/report.csv": Response(body=b"a,b\n1,2\n", content_type="text/csv",
                                    headers={"Content-Disposition": 'attachment; filename="report.csv"'}),
        })
        p = self.probe(WEB_APP_ORIGIN + "/")
        p.wait_line(r"^\[probe\]\[download\] requested " + WEB_APP_ORIGIN + r"/report.csv report.csv$")
        saved = self.downloads / "saved-report.csv"
        p.wait_line(r"^\[probe\]\[download\] finished ok " + str(saved) + "$")
        self.assertEqual(saved.read_bytes(), b"a,b\n1,2\n")
        self.assertEqual(len(p.lines_matching(r"\[probe\]\[download\] finished")), 1)


if __name__ == "__main__":
    unittest.main()
