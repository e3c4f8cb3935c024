"""Signing in through the identity providers in the real program.

The five sign-in hosts resolve to 10.77.0.2 inside the test's namespace
(tests/e2e/hosts), where one TLS server answers for all of them with a
certificate of a CA that the test makes and that only the namespace trusts.
In the webview, every hop of a sign-in arrives exactly once: redirect chains
across the providers' hosts, forms posted to their own URL, a POST carried to
another host by a 307, a form_post back to the application, and a sign-in in
a child window; a provider sending the user on to a foreign host (by a
redirect, a form, or a 307 of a posted password) is handed to the system
browser and that host receives nothing; a provider's own frame loads and is
never taken for a hop. With
BRENVOLTA_OAUTH_EXTERNAL=1 every road to a provider goes to the system browser
and no provider receives anything.

Pages wait for the test's go-ahead where one road must end before the next
starts (`whenAllowed`, which polls its own server's /continue)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

from bvtest import (WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response, find_windows,
                    WHEN_ALLOWED_JS, make_test_certificates, wait_until)
from test_navigation_gate import MOVING_PAGE

JS = r"^\[desktop\]\[js\] "
ALLOWING = r"^\[desktop\]\[nav\] Allowing OAuth IdP in-webview: "
OPENING = r"^\[desktop\]\[external\] Opening in system browser: "

LIVE, ENTRA, MICROSOFT, GOOGLE, APPLE = ("login.live.com", "login.microsoftonline.com", "login.microsoft.com",
                                         "accounts.google.com", "appleid.apple.com")
IDP_ADDRESS = "10.77.0.2"
EVIL, EVIL_ADDRESS = "evil.example", "10.77.0.1"
SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt"

PASSWORD_FORM = "login=ada%40example.com&passwd=s3cret-pw"
GOOGLE_FORM = "identifier=ada%40example.com&Passwd=s3cret-pw"

# `whenAllowed(stage, next)`: see bvtest.WHEN_ALLOWED_JS.
SCRIPT = """<script>
if (location.origin === "@APP@") window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);
""".replace("@APP@", WEB_APP_ORIGIN) + WHEN_ALLOWED_JS + "</script>"


def page(script: str = "", body: str = "") -> Response:
    return Response(body=SCRIPT + body + "<script>" + script + "</script>")


def auto_form(action: str, fields: dict, script: str = "", frame: str = "") -> Response:
    """A page that posts its form as soon as it has loaded (its frame
    included), as the providers' pages do."""
    inputs = "".join(f'<input type="hidden" name="{k}" value="{v}">' for k, v in fields.items())
    frame = f'<iframe src="{frame}"></iframe>' if frame else ""
    return page('addEventListener("load", function () { document.getElementById("f").submit(); });' + script,
                f'<form id="f" method="post" action="{action}">{inputs}</form>{frame}')


def redirect(status: int, location: str) -> Response:
    return Response(status, headers={"Location": location})


def query(request) -> dict:
    return {k: v[0] for k, v in parse_qs(urlsplit(request.path).query).items()}


def by_host(table: dict) -> dict:
    """Routes for one server that answers for several hosts: `table` maps
    (host, path) to a Response or a function of the request; a path asked of
    another host is not found."""
    paths: dict = {}
    for (host, path), answer in table.items():
        paths.setdefault(path, {})[host] = answer

    def route_for(hosts):
        def route(request):
            answer = hosts.get(request.headers.get("host", ""))
            return answer(request) if callable(answer) else answer
        return route
    return {path: route_for(hosts) for path, hosts in paths.items()}


def in_private_mount_namespace(path: str) -> bool:
    """Whether a mount over `path` stays with this process and its children:
    the process has a mount namespace of its own (not its parents'), and the
    mount holding `path` passes nothing on to other namespaces."""
    try:
        own = os.readlink("/proc/self/ns/mnt")
        pid, parents_namespace = os.getppid(), own
        while pid > 1 and parents_namespace == own:
            parents_namespace = os.readlink(f"/proc/{pid}/ns/mnt")
            status = Path(f"/proc/{pid}/status").read_text()
            pid = int(re.search(r"^PPid:\s+(\d+)$", status, re.M).group(1))
        if parents_namespace == own:
            return False
        # mountinfo: id, parent, device, root, mount point, options, optional fields..., "-", ...
        holding = max((line.split() for line in Path("/proc/self/mountinfo").read_text().splitlines()
                       if path == line.split()[4] or path.startswith(line.split()[4].rstrip("/") + "/")),
                      key=lambda fields: len(fields[4]))
        return not any(f.startswith("shared:") for f in holding[6:holding.index("-")])
    except (OSError, ValueError, AttributeError):
        return False


class SignInTestCase(E2ETestCase):
    """Serves the providers' hosts over TLS that the engine trusts, in this
    namespace only: the test CA is added to the system bundle by a bind mount
    that the namespace's private mounts keep from the rest of the machine."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if os.environ.get("BV_E2E_PRIVATE_HOSTS") != "1" or not in_private_mount_namespace(SYSTEM_TRUST):
            raise unittest.SkipTest("needs the end-to-end namespace (isolated.sh)")
        cls.tls = Path(tempfile.mkdtemp(prefix="bv-sign-in-tls-"))
        try:
            cls.certs = make_test_certificates(cls.tls, hosts=(LIVE, ENTRA, MICROSOFT, GOOGLE, APPLE))
            bundle = cls.tls / "ca-certificates.crt"
            bundle.write_bytes(Path(SYSTEM_TRUST).read_bytes() + b"\n" + cls.certs["ca"].read_bytes())
            subprocess.run(["mount", "--bind", str(bundle), SYSTEM_TRUST], check=True, capture_output=True)
        except BaseException:
            shutil.rmtree(cls.tls, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", SYSTEM_TRUST], check=False, capture_output=True)
        shutil.rmtree(cls.tls, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.opened = self.sandbox.register_url_handler()
        self.stage = 0
        self.app = self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/continue": self.continue_route})
        self.idp = self.serve(IDP_ADDRESS, 443, certfile=self.certs["cert"], keyfile=self.certs["key"])
        self.idp.routes["/continue"] = self.continue_route
        self.evil = self.serve(EVIL_ADDRESS, 80, {"/probe.gif": Response(body=b"GIF89a", content_type="image/gif")})

    def continue_route(self, request):
        wanted = int(query(request)["stage"])
        return Response(body="go" if self.stage >= wanted else "wait", content_type="text/plain",
                        headers={"Cache-Control": "no-store"})

    @staticmethod
    def arrived(server) -> list[tuple]:
        """What reached `server`, apart from the pages' polling."""
        return [(r.method, r.headers.get("host", "").split(":")[0], r.path, r.body.decode())
                for r in server.requests if not r.path.startswith("/continue")]

    def logged(self, program, prefix: str) -> list[str]:
        return [re.sub(prefix, "", line) for line in program.lines_matching(prefix)]

    def handed_over(self) -> list[str]:
        return self.opened.read_text().splitlines()


APP_GOOGLE_CALLBACK = WEB_APP_ORIGIN + "/auth/google"
APP_APPLE_CALLBACK = WEB_APP_ORIGIN + "/auth/apple"
EVIL_CALLBACK = f"http://{EVIL}/cb"
EVIL_COLLECT = f"http://{EVIL}/collect"


class SignInInWebviewTest(SignInTestCase):
    def setUp(self):
        super().setUp()
        self.app.routes.update({
            "/start": page('setTimeout(function () { location.href = "/signin/microsoft"; }, 0);'),
            # Microsoft: three hosts by redirects, the password posted to the
            # page's own URL and carried to another host by a 307, the code
            # posted back to the application.
            "/signin/microsoft": redirect(302, f"https://{MICROSOFT}/common/oauth2/v2.0/authorize"
                                               "?client_id=bv&response_mode=form_post&state=ms"),
            "/auth/microsoft": redirect(303, "/signed-in/microsoft"),
            "/signed-in/microsoft": page(
                f'location.href = "https://{GOOGLE}/o/oauth2/v2/auth?client_id=bv&state=g&redirect_uri='
                f'{quote(APP_GOOGLE_CALLBACK, safe="")}";'),
            # Google ends with a GET back; the application opens Apple's
            # sign-in in a child window, then, on the test's go-ahead, the
            # providers try to send the user to a foreign host: by a redirect,
            # by posting a form there, and by a 307 of a posted password.
            "/auth/google": page(f"""
              window.open("/signin/apple", "_blank", "width=600,height=500");
              whenAllowed(1, function () {{
                location.href = "https://{GOOGLE}/o/oauth2/v2/auth?client_id=bv&prompt=none&state=s&redirect_uri="
                  + encodeURIComponent("{EVIL_CALLBACK}");
              }});
              whenAllowed(2, function () {{
                location.href = "https://{APPLE}/auth/authorize?client_id=bv&response_mode=form_post&state=x"
                  + "&redirect_uri=" + encodeURIComponent("{EVIL_CALLBACK}");
              }});"""),
            "/signin/apple": redirect(302, f"https://{APPLE}/auth/authorize?client_id=bv&response_mode=form_post"
                                           f"&state=a&redirect_uri={quote(APP_APPLE_CALLBACK, safe='')}"),
            "/auth/apple": page(),
            "/end": page(f'var probe = new Image(); probe.src = "http://{EVIL}/probe.gif";'),
        })
        live_authorize = "/oauth20_authorize.srf"
        self.idp.routes.update(by_host({
            (MICROSOFT, "/common/oauth2/v2.0/authorize"):
                redirect(302, f"https://{ENTRA}/organizations/oauth2/v2.0/authorize"
                              "?client_id=bv&response_mode=form_post&state=ms"),
            (ENTRA, "/organizations/oauth2/v2.0/authorize"):
                redirect(302, f"https://{LIVE}{live_authorize}?client_id=bv&state=ms"),
            (LIVE, live_authorize): lambda r: (
                redirect(307, f"https://{ENTRA}/common/login" if query(r)["state"] == "ms" else EVIL_COLLECT)
                if r.method == "POST" else
                auto_form("", {"login": "ada@example.com", "passwd": "s3cret-pw"},
                          f'whenAllowed(4, function () {{ location.href = "{WEB_APP_ORIGIN}/end"; }});',
                          frame=f"https://{ENTRA}/common/sso-frame")),
            # A provider's own frame loads, and is never taken for a hop.
            (ENTRA, "/common/sso-frame"): Response(body="<p>sso</p>"),
            (ENTRA, "/common/login"): lambda r: auto_form(
                WEB_APP_ORIGIN + "/auth/microsoft", {"code": "ms-code", "state": "ms"}),
            (GOOGLE, "/o/oauth2/v2/auth"): lambda r: (
                redirect(302, f"{query(r)['redirect_uri']}?code=g-silent&state={query(r)['state']}")
                if query(r).get("prompt") == "none" else
                redirect(302, "/v3/signin/identifier?state=g")),
            (GOOGLE, "/v3/signin/identifier"): lambda r: (
                redirect(302, "/signin/oauth/consent?state=g") if r.method == "POST" else
                auto_form("", {"identifier": "ada@example.com", "Passwd": "s3cret-pw"})),
            (GOOGLE, "/signin/oauth/consent"): redirect(302, APP_GOOGLE_CALLBACK + "?code=g-code&state=g"),
            # After its form was refused the page stays and, on the test's
            # go-ahead, goes on to the last foreign host's try.
            (APPLE, "/auth/authorize"): lambda r: auto_form(
                query(r)["redirect_uri"], {"code": "a-code", "state": query(r)["state"]},
                f'whenAllowed(3, function () {{ location.href = "https://{LIVE}{live_authorize}?state=x"; }});'),
        }))

    def test_each_hop_of_each_sign_in_arrives_once_and_foreign_hosts_get_nothing(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/start"})
        p.wait_line(JS + "shown /auth/google$")
        p.wait_line(JS + "shown /auth/apple$")
        wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 2, what="the child window")
        self.stage = 1
        p.wait_line(OPENING + re.escape(f"http://{EVIL}/cb?<redacted>") + "$")
        self.stage = 2
        p.wait_line(OPENING + re.escape(f"http://{EVIL}/cb") + "$")
        self.stage = 3
        p.wait_line(OPENING + re.escape(EVIL_COLLECT) + "$")
        self.stage = 4
        p.wait_line(JS + "shown /end$")
        # The probe shows that the foreign host could be reached at all.
        wait_until(lambda: self.arrived(self.evil), what="the foreign host's probe")

        google_back = quote(APP_GOOGLE_CALLBACK, safe="")
        apple_back = quote(APP_APPLE_CALLBACK, safe="")
        evil_back = quote(EVIL_CALLBACK, safe="")
        self.assertEqual(self.arrived(self.idp), [
            ("GET", MICROSOFT, "/common/oauth2/v2.0/authorize?client_id=bv&response_mode=form_post&state=ms", ""),
            ("GET", ENTRA, "/organizations/oauth2/v2.0/authorize?client_id=bv&response_mode=form_post&state=ms", ""),
            ("GET", LIVE, "/oauth20_authorize.srf?client_id=bv&state=ms", ""),
            ("GET", ENTRA, "/common/sso-frame", ""),
            ("POST", LIVE, "/oauth20_authorize.srf?client_id=bv&state=ms", PASSWORD_FORM),
            ("POST", ENTRA, "/common/login", PASSWORD_FORM),
            ("GET", GOOGLE, f"/o/oauth2/v2/auth?client_id=bv&state=g&redirect_uri={google_back}", ""),
            ("GET", GOOGLE, "/v3/signin/identifier?state=g", ""),
            ("POST", GOOGLE, "/v3/signin/identifier?state=g", GOOGLE_FORM),
            ("GET", GOOGLE, "/signin/oauth/consent?state=g", ""),
            ("GET", APPLE, f"/auth/authorize?client_id=bv&response_mode=form_post&state=a&redirect_uri={apple_back}",
             ""),
            ("GET", GOOGLE, f"/o/oauth2/v2/auth?client_id=bv&prompt=none&state=s&redirect_uri={evil_back}", ""),
            ("GET", APPLE, f"/auth/authorize?client_id=bv&response_mode=form_post&state=x&redirect_uri={evil_back}",
             ""),
            ("GET", LIVE, "/oauth20_authorize.srf?state=x", ""),
            ("GET", ENTRA, "/common/sso-frame", ""),
            ("POST", LIVE, "/oauth20_authorize.srf?state=x", PASSWORD_FORM),
        ])
        self.assertEqual(self.arrived(self.app), [
            ("GET", WEB_APP_HOST, "/start", ""),
            ("GET", WEB_APP_HOST, "/signin/microsoft", ""),
            ("POST", WEB_APP_HOST, "/auth/microsoft", "code=ms-code&state=ms"),
            ("GET", WEB_APP_HOST, "/signed-in/microsoft", ""),
            ("GET", WEB_APP_HOST, "/auth/google?code=g-code&state=g", ""),
            ("GET", WEB_APP_HOST, "/signin/apple", ""),
            ("POST", WEB_APP_HOST, "/auth/apple", "code=a-code&state=a"),
            ("GET", WEB_APP_HOST, "/end", ""),
        ])
        self.assertEqual(self.arrived(self.evil), [("GET", EVIL, "/probe.gif", "")])
        # One line for each hop to a provider, as it starts; none for frames.
        self.assertEqual(self.logged(p, ALLOWING), [
            f"https://{MICROSOFT}/common/oauth2/v2.0/authorize?<redacted>",
            f"https://{ENTRA}/organizations/oauth2/v2.0/authorize?<redacted>",
            f"https://{LIVE}/oauth20_authorize.srf?<redacted>",
            f"https://{LIVE}/oauth20_authorize.srf?<redacted>",
            f"https://{ENTRA}/common/login",
            f"https://{GOOGLE}/o/oauth2/v2/auth?<redacted>",
            f"https://{GOOGLE}/v3/signin/identifier?<redacted>",
            f"https://{GOOGLE}/v3/signin/identifier?<redacted>",
            f"https://{GOOGLE}/signin/oauth/consent?<redacted>",
            f"https://{APPLE}/auth/authorize?<redacted>",
            f"https://{GOOGLE}/o/oauth2/v2/auth?<redacted>",
            f"https://{APPLE}/auth/authorize?<redacted>",
            f"https://{LIVE}/oauth20_authorize.srf?<redacted>",
            f"https://{LIVE}/oauth20_authorize.srf?<redacted>",
        ])
        self.assertEqual(self.logged(p, OPENING), [f"http://{EVIL}/cb?<redacted>", EVIL_CALLBACK, EVIL_COLLECT])
        wait_until(lambda: len(self.handed_over()) == 3, what="the handler to get every foreign URL")
        self.assertEqual(self.handed_over(), [f"{EVIL_CALLBACK}?code=g-silent&state=s", EVIL_CALLBACK, EVIL_COLLECT])


class SignInHopGateTest(SignInTestCase):
    """A page that changes its own address while its load goes through a
    provider's redirect to a foreign host over plain http: the foreign host
    receives nothing, and the link is handed over once."""

    def setUp(self):
        super().setUp()
        self.program = None
        self.app.routes.update({
            "/busy": Response(body=MOVING_PAGE),
            "/openings": lambda request: Response(
                body=str(len(self.program.lines_matching(OPENING)) if self.program else 0),
                content_type="text/plain", headers={"Cache-Control": "no-store"}),
            "/r": self.held_redirect,
            "/end": page(),
        })
        # The provider sends the load on to the foreign host, a post by a 307.
        self.idp.routes["/hop"] = lambda r: redirect(307 if r.method == "POST" else 302, f"http://{EVIL}/landing")

    def held_redirect(self, request):
        """/r: redirects to the provider once the page has changed its
        address after this request arrived."""
        q = query(request)
        moved = lambda: len(self.program.lines_matching(JS + f"moved {q['round']}$"))
        before = moved()
        wait_until(lambda: moved() > before, what="the page to change its address")
        return redirect(int(q["status"]), f"https://{LIVE}/hop")

    def test_a_page_moving_its_address_during_a_providers_redirect_never_lets_it_leave(self):
        self.program = p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/busy?rounds=push-get,replace-post"})
        wait_until(lambda: p.lines_matching(JS + "shown /end$") or self.arrived(self.evil), what="the last round")
        self.assertEqual(self.arrived(self.evil), [])
        self.assertEqual([(m, h, path) for m, h, path, _ in self.arrived(self.idp)],
                         [("GET", LIVE, "/hop"), ("POST", LIVE, "/hop")])
        self.assertEqual(self.logged(p, OPENING), [f"http://{EVIL}/landing"] * 2)
        wait_until(lambda: self.handed_over() == [f"http://{EVIL}/landing"] * 2, what="the handler to get each link")


class SignInExternalTest(SignInTestCase):
    """Each road to a provider, one provider each: a script's navigation, the
    application's redirect, a form posted to the provider, a form posted to
    the application and carried on by a 307, and a child window's redirect."""

    def setUp(self):
        super().setUp()
        self.app.routes.update({
            "/external": page(f"""
              setTimeout(function () {{ location.href = "https://{LIVE}/oauth20_authorize.srf?state=e1"; }}, 0);
              whenAllowed(1, function () {{ location.href = "/signin/entra"; }});
              whenAllowed(2, function () {{ document.getElementById("microsoft").submit(); }});
              whenAllowed(3, function () {{ document.getElementById("google").submit(); }});
              whenAllowed(4, function () {{ window.open("/signin/apple", "_blank", "width=600,height=500"); }});
              whenAllowed(5, function () {{ location.href = "/end"; }});""",
                              f'<form id="microsoft" method="post" action="https://{MICROSOFT}/common/login?state=e3">'
                              '<input name="login" value="ada@example.com"><input name="passwd" value="s3cret-pw">'
                              '</form><form id="google" method="post" action="/signin/google">'
                              '<input name="identifier" value="ada@example.com"></form>'),
            "/signin/entra": redirect(302, f"https://{ENTRA}/organizations/oauth2/v2.0/authorize?state=e2"),
            "/signin/google": redirect(307, f"https://{GOOGLE}/signin/v2?state=e4"),
            "/signin/apple": redirect(302, f"https://{APPLE}/auth/authorize?state=e5"),
            "/end": page(f'var probe = new Image(); probe.src = "https://{GOOGLE}/probe.gif";'),
        })
        self.idp.routes["/probe.gif"] = Response(body=b"GIF89a", content_type="image/gif")

    def test_every_road_to_a_provider_goes_to_the_system_browser(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/external", "BRENVOLTA_OAUTH_EXTERNAL": "1"})
        handed = [
            (f"https://{LIVE}/oauth20_authorize.srf?state=e1", f"https://{LIVE}/oauth20_authorize.srf"),
            (f"https://{ENTRA}/organizations/oauth2/v2.0/authorize?state=e2",
             f"https://{ENTRA}/organizations/oauth2/v2.0/authorize"),
            (f"https://{MICROSOFT}/common/login?state=e3", f"https://{MICROSOFT}/common/login"),
            (f"https://{GOOGLE}/signin/v2?state=e4", f"https://{GOOGLE}/signin/v2"),
            (f"https://{APPLE}/auth/authorize?state=e5", f"https://{APPLE}/auth/authorize"),
        ]
        for stage, (_, logged) in enumerate(handed, start=1):
            p.wait_line(OPENING + re.escape(logged + "?<redacted>") + "$")
            self.stage = stage
        p.wait_line(JS + "shown /end$")
        # The probe shows that the providers' server could be reached at all.
        wait_until(lambda: self.arrived(self.idp), what="the providers' probe")
        self.assertEqual(self.arrived(self.idp), [("GET", GOOGLE, "/probe.gif", "")])
        self.assertEqual(self.logged(p, ALLOWING), [])
        self.assertEqual(len(self.logged(p, OPENING)), len(handed))
        wait_until(lambda: len(self.handed_over()) == len(handed), what="the handler to get every provider URL")
        self.assertEqual(self.handed_over(), [url for url, _ in handed])
        self.assertEqual(self.arrived(self.app), [
            ("GET", WEB_APP_HOST, "/external", ""),
            ("GET", WEB_APP_HOST, "/signin/entra", ""),
            ("POST", WEB_APP_HOST, "/signin/google", "identifier=ada%40example.com"),
            ("GET", WEB_APP_HOST, "/signin/apple", ""),
            ("GET", WEB_APP_HOST, "/end", ""),
        ])
        wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 2, what="the child window")


if __name__ == "__main__":
    unittest.main()
