"""The page-bridge script in a real webview: its global object, the sidebar
style, the interception of blob and data downloads, API PDF links with their
fallback window, the print hook, and its silence on a foreign origin."""

import json
import re
import unittest

from bvtest import (API_HOST, API_ORIGIN, DEADLINE, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE,
                    E2ETestCase, Response, cancel_in_save_dialog, choose_in_save_dialog, wait_until, xdotool)
from probe_pages import FOREIGN_HOST, FOREIGN_ORIGIN, FOREIGN_PORT, REPORT_URL, report_of

JS = r"^\[desktop\]\[js\] "


def report_js(who: str, expr: str) -> str:
    return (f"fetch({json.dumps(REPORT_URL)}, {{method: 'POST', mode: 'no-cors', "
            f"body: JSON.stringify(Object.assign({{who: {json.dumps(who)}}}, {expr}))}});")


OBJECT_PAGE = """<!doctype html><html><head><script>
var early = window.__BRENVOLTA_DESKTOP__.toggleSidebar();
</script></head><body><nav class="nav-container">Menü</nav><script>
var d = window.__BRENVOLTA_DESKTOP__;
var nav = document.querySelector(".nav-container");
var checks = { early: early, hidden: getComputedStyle(nav).display };
checks.second = d.toggleSidebar();
checks.shown = getComputedStyle(nav).display;
var desc = Object.getOwnPropertyDescriptor(window, "__BRENVOLTA_DESKTOP__");
checks.writable = desc.writable; checks.configurable = desc.configurable; checks.enumerable = desc.enumerable;
checks.frozen = Object.isFrozen(d);
try { window.__BRENVOLTA_DESKTOP__ = 1; } catch (e) {}
try { delete window.__BRENVOLTA_DESKTOP__; } catch (e) {}
checks.kept = window.__BRENVOLTA_DESKTOP__ === d;
try { d.isDesktop = false; } catch (e) {}
checks.isDesktop = d.isDesktop;
checks.platformHint = d.platformHint === navigator.platform;
checks.members = Object.keys(d).sort();
checks.styles = document.querySelectorAll("#bv-desktop-sidebar-style").length;
@REPORT@
</script></body></html>""".replace("@REPORT@", report_js("object", "checks"))

# A download library's pattern: a synthetic anchor, click(), revoke 250 ms
# later. The page then reads its URL itself: it must still work while the
# save dialog is open, and stop working once the save has ended.
BLOB_PAGE = """<!doctype html><html><body><script>
var blob = new Blob(["Datum;Stunden\\n2024-01-02;8\\n"], { type: "text/csv;charset=utf-8" });
var a = document.createElement("a");
a.href = URL.createObjectURL(blob);
a.setAttribute("download", "");
document.body.appendChild(a);
a.click();
function readable() { return fetch(a.href).then(function (r) { return r.text(); }).then(function (t) { return t; },
                                                                                function () { return null; }); }
setTimeout(function () {
  URL.revokeObjectURL(a.href);
  readable().then(function (text) {
    @REPORT_DURING@
    var poll = setInterval(function () {
      readable().then(function (later) {
        if (later !== null) return;
        clearInterval(poll);
        @REPORT_RELEASED@
      });
    }, 100);
  });
}, 250);
</script></body></html>""".replace("@REPORT_DURING@", report_js("during-save", "{text: text}")).replace(
    "@REPORT_RELEASED@", report_js("after-save", "{}"))

DATA_PAGE = """<!doctype html><html><body><script>
var a = document.createElement("a");
a.href = "data:application/pdf;base64,JVBERi0xLjQKJSVFT0YK";
a.download = "Bericht.pdf";
document.body.appendChild(a);
a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
</script></body></html>"""

PDF_PAGE = """<!doctype html><html><body><a id="pdf" href="@API@/v1/reports/7?output=pdf&lang=de">PDF</a><script>
localStorage.setItem("accessToken", "tok-123");
document.getElementById("pdf").click();
</script></body></html>""".replace("@API@", API_ORIGIN)

PRINT_PAGE = """<!doctype html><html><body>Druck<script>
setTimeout(function () { window.print(); }, 0);
</script></body></html>"""

FOREIGN_CHECKS = """<!doctype html><html><body><script>
function native(f) { return typeof f === "function" && /\\[native code\\]/.test(Function.prototype.toString.call(f)); }
var checks = {
  origin: location.origin,
  hasObject: typeof window.__BRENVOLTA_DESKTOP__ !== "undefined",
  print: native(window.print),
  click: native(HTMLAnchorElement.prototype.click),
  dispatch: native(EventTarget.prototype.dispatchEvent),
  revoke: native(URL.revokeObjectURL),
  style: !!document.getElementById("bv-desktop-sidebar-style"),
};
@REPORT@
</script></body></html>""".replace("@REPORT@", report_js("foreign", "checks"))


class PageScriptTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/object": Response(body=OBJECT_PAGE),
            "/blob": Response(body=BLOB_PAGE),
            "/data": Response(body=DATA_PAGE),
            "/pdf": Response(body=PDF_PAGE),
            "/print": Response(body=PRINT_PAGE),
            "/report": Response(body="", content_type="text/plain"),
        })
        self.foreign = self.serve(FOREIGN_HOST, FOREIGN_PORT, {"/checks": Response(body=FOREIGN_CHECKS)})

    def start_at(self, path: str):
        return self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + path})

    def test_the_global_object_and_the_sidebar_style(self):
        self.start_at("/object")
        checks = wait_until(lambda: report_of(self.server, "object"), what="report")
        self.assertEqual(checks["early"], True)
        self.assertEqual(checks["hidden"], "none")
        self.assertEqual(checks["second"], False)
        self.assertEqual(checks["shown"], "block")
        self.assertEqual((checks["writable"], checks["configurable"], checks["enumerable"]), (False, False, True))
        self.assertTrue(checks["frozen"])
        self.assertTrue(checks["kept"])
        self.assertTrue(checks["isDesktop"])
        self.assertTrue(checks["platformHint"])
        self.assertEqual(checks["members"], sorted(["isDesktop", "platformHint", "printNative", "openExternal",
                                                    "logSpike", "toggleSidebar"]))
        self.assertEqual(checks["styles"], 1)

    def test_a_blob_revoked_after_the_click_is_still_saved(self):
        p = self.start_at("/blob")
        # The engine may drop the charset from the fetched blob's type.
        p.wait_line(JS + re.escape("Intercepted blob/data download: brenvolta-export.csv (27 bytes, text/csv") + r"(;charset=utf-8)?\)$")
        # Revoked by the page while the dialog is open: the revocation waits.
        during = wait_until(lambda: report_of(self.server, "during-save"), what="the page's read during the save")
        self.assertEqual(during["text"], "Datum;Stunden\n2024-01-02;8\n", p.stdout)
        self.assertIsNone(report_of(self.server, "after-save"))
        target = self.sandbox.home / "export.csv"
        choose_in_save_dialog(p, target)
        p.wait_line(JS + re.escape("Blob/data download saved: brenvolta-export.csv") + "$")
        self.assertEqual(target.read_bytes(), b"Datum;Stunden\n2024-01-02;8\n")
        # And it takes place once the save has ended.
        wait_until(lambda: report_of(self.server, "after-save"), what="the revocation after the save")

    def test_a_dispatched_click_on_a_data_link_is_taken_over(self):
        p = self.start_at("/data")
        p.wait_line(JS + re.escape("Intercepted blob/data download: Bericht.pdf (15 bytes, application/pdf)") + "$")
        cancel_in_save_dialog(p)
        p.wait_line(JS + re.escape("Blob/data download cancelled: Bericht.pdf") + "$")

    def test_an_api_pdf_link_goes_to_the_command_and_falls_back_to_a_window(self):
        # No API server runs, so the command fails and the link opens as a window.
        p = self.start_at("/pdf")
        p.wait_line(JS + "Direct PDF export error: ")
        p.wait_line(r"^\[desktop\]\[new-window\] Opening internal window: " +
                    re.escape(f"https://{API_HOST}/v1/reports/7?<redacted>") + "$")

    def test_print_writes_its_line(self):
        p = self.start_at("/print")
        # A page that prints while it loads can block before the shell has told
        # the bridge which view it is; its line then follows once the print
        # dialog is gone. So close the dialog first, then look for the line.
        wid = wait_until(lambda: (xdotool("search", "--onlyvisible", "--name", "Print|Drucken", check=False).split()
                                  or [None])[-1], what="print dialog")
        def dialog_closed():
            if wid not in xdotool("search", "--onlyvisible", "--name", "Print|Drucken", check=False).split():
                return True
            xdotool("windowactivate", "--sync", wid, check=False)
            xdotool("key", "Escape", check=False)
            return False
        wait_until(dialog_closed, interval=1, what="the print dialog closed")
        p.wait_line(JS + re.escape(f"window.print() called on {WEB_APP_ORIGIN}/print") + "$")

    def test_silent_on_a_foreign_origin(self):
        self.start(env={"BRENVOLTA_APP_URL": FOREIGN_ORIGIN + "/checks"})
        checks = wait_until(lambda: report_of(self.server, "foreign"), what="report")
        self.assertEqual(checks["origin"], FOREIGN_ORIGIN)
        self.assertFalse(checks["hasObject"])
        self.assertTrue(checks["print"] and checks["click"] and checks["dispatch"] and checks["revoke"], checks)
        self.assertFalse(checks["style"])


if __name__ == "__main__":
    unittest.main()
