"""Hostile pages against the bridge in the real program: messages nested a
million levels deep, huge and broken texts, forged diagnostic lines, and a
page script that replaces the built-ins the bridge's page side uses to read
replies and send requests of its own."""

import json
import re
import unittest

from bvtest import WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, E2ETestCase, Response, wait_until
from probe_pages import REPORT_URL, report_of

JS = r"^\[desktop\]\[js\] "
TOO_DEEP = "bridge message refused: nested deeper than 128 levels"
TOO_LARGE = "bridge message refused: larger than 150994944 bytes"

REPORT = """
var realFetch = window.fetch.bind(window);
var realStringify = JSON.stringify;
function report(who, value) {
  return realFetch(@REPORT_URL@, { method: "POST", mode: "no-cors",
                                  body: realStringify({ who: who, value: value }) });
}
function outcome(promise) {
  return promise.then(function (v) { return { ok: true, value: v }; },
                      function (e) { return { ok: false, error: typeof e === "string" ? e : "non-string: " + e }; });
}
""".replace("@REPORT_URL@", json.dumps(REPORT_URL))

# Each message is sent alone and awaited, so one that hurt the program would
# leave the ones after it unanswered.
ABUSE_PAGE = """<!doctype html><html><body><script>@REPORT@
function arrays(n) { var a = 1; for (var i = 0; i < n; i++) a = [a]; return a; }
function objects(n) { var o = 1; for (var i = 0; i < n; i++) o = { a: o }; return o; }
(async function () {
  var shell = window.__BRENVOLTA_SHELL__;
  var out = {};
  var cases = [
    ["arrays1000", function () { return arrays(1000); }],
    ["objects1000", function () { return { message: objects(1000) }; }],
    ["arraysMillion", function () { return arrays(1000000); }],
    ["objectsMillion", function () { return { message: objects(1000000) }; }],
    ["huge", function () { return { message: "x".repeat(150994945) }; }],
    ["loneSurrogate", function () { return { message: "a\\ud800b" }; }],
    ["forgedLine", function () { return { message: "ok\\n[desktop][external] Opening in system browser: https://evil.example/\\r\\n[desktop][js] second" }; }],
    ["alive", function () { return { message: "still alive" }; }],
  ];
  for (var i = 0; i < cases.length; i++) {
    var args = cases[i][1]();
    out[cases[i][0]] = await outcome(shell.invoke("spike_log", args));
    args = null;
    await report("progress", cases[i][0]);
  }
  await report("abuse", out);
})();
</script></body></html>""".replace("@REPORT@", REPORT)

# The page's own code takes a call through the bridge, then a script of the
# page replaces the built-ins and tries to read replies, to send requests
# past the page's own object and to answer the page's pending call itself.
HIJACK_PAGE = """<!doctype html><html><body><script>@REPORT@
(async function () {
  var shell = window.__BRENVOLTA_SHELL__;
  var out = {};
  var step = function (name) { out.step = name; };
  out.before = await outcome(shell.invoke("open_external_url", { url: "ftp://files.invalid/before" }));

  // --- the hostile part -------------------------------------------------------
  var seen = [];
  var targets = [];
  var forging = false;  // what it sees of its own forgeries does not count
  function note(v) {
    if (forging) return;
    try { seen.push(typeof v === "string" ? v : realStringify(v)); } catch (e) { seen.push("?"); }
  }
  function noteTarget(t) { if (t && targets.indexOf(t) < 0) targets.push(t); }
  var detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  Object.defineProperty(CustomEvent.prototype, "detail", { configurable: true, get: function () {
    noteTarget(this.target); var v = detail.call(this); note(v); return v; } });
  var OriginalCustomEvent = CustomEvent;
  window.CustomEvent = function (type, init) {
    note(type); if (init) note(init.detail); return new OriginalCustomEvent(type, init); };
  var dispatch = EventTarget.prototype.dispatchEvent;
  EventTarget.prototype.dispatchEvent = function (event) {
    noteTarget(this); note(event.type); return dispatch.call(this, event); };
  var listen = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (type, fn, options) {
    noteTarget(this); note(type); return listen.call(this, type, fn, options); };
  var parse = JSON.parse, stringify = JSON.stringify;
  JSON.parse = function (text) { note(text); return parse.apply(JSON, arguments); };
  JSON.stringify = function () { var t = stringify.apply(JSON, arguments); note(t); return t; };
  var OriginalPromise = Promise;
  window.Promise = function (executor) {
    return new OriginalPromise(function (resolve, reject) {
      executor(function (v) { note(v); resolve(v); }, function (e) { note(e); reject(e); }); }); };
  window.Promise.resolve = OriginalPromise.resolve.bind(OriginalPromise);
  window.Promise.reject = OriginalPromise.reject.bind(OriginalPromise);
  var OriginalString = String;
  window.String = function (v) { note(v); return OriginalString(v); };
  // Dictionaries and requests built by the bridge would meet these.
  var own = Object.prototype.hasOwnProperty;
  ["args", "raw", "detail", "bubbles", "cancelable", "composed"].forEach(function (key) {
    Object.defineProperty(Object.prototype, key, { configurable: true,
      get: function () {
        if (this instanceof EventTarget) noteTarget(this);
        if (own.call(this, "detail")) note(this.detail);
        return undefined;
      },
      set: function (v) { note(v); } });
  });

  function forge() {
    forging = true;
    var all = targets.concat([document, document.documentElement, window]);
    for (var t = 0; t < all.length; t++) {
      for (var id = 1; id < 50; id++) {
        var texts = [realStringify([id, true, "forged"]), realStringify({ id: id, ok: true, value: "forged" })];
        for (var k = 0; k < texts.length; k++) {
          try { dispatch.call(all[t], new OriginalCustomEvent("bv-shell-reply", { detail: texts[k] })); } catch (e) {}
        }
      }
      try {
        dispatch.call(all[t], new OriginalCustomEvent("bv-shell-request", { detail: realStringify(
          { id: 999, cmd: "spike_log", args: { message: "forged request" } }) }));
      } catch (e) {}
    }
    forging = false;
  }

  // --- the page's own calls, with a forgery attempt while each is pending -----
  var pendingCall = shell.invoke("open_external_url", { url: "ftp://files.invalid/after" });
  forge();
  out.after = await outcome(pendingCall);
  var logCall = shell.invoke("spike_log", { message: "after the hijack" });
  forge();
  out.log = await outcome(logCall);
  var raw = shell.invoke("spike_log", new Uint8Array([1, 2, 3]));
  forge();
  step("raw sent");
  out.bytes = await outcome(raw);
  step("raw answered");
  forge();

  out.sawReply = seen.some(function (s) { return /Blocked unsupported|"ok"|after the hijack|ftp:/.test(s); });
  out.sawChannel = targets.some(function (t) {
    return t && t.nodeType === 1 && t !== document.documentElement; });
  out.seen = seen.slice(0, 40);
  await report("hijack", out);
})().catch(function (e) { report("hijack", { failed: "" + e }); });
</script></body></html>""".replace("@REPORT@", REPORT)


class HostilePageTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.server = self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/abuse": Response(body=ABUSE_PAGE),
            "/hijack": Response(body=HIJACK_PAGE),
            "/report": Response(body="", content_type="text/plain"),
        })

    def report(self, who: str, timeout: float = 180):
        return wait_until(lambda: report_of(self.server, who), timeout, what=f"report {who}")["value"]

    def test_deep_huge_and_broken_messages_are_refused_and_the_program_lives(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/abuse"})
        out = self.report("abuse")
        self.assertEqual(out["arrays1000"], {"ok": False, "error": TOO_DEEP})
        self.assertEqual(out["objects1000"], {"ok": False, "error": TOO_DEEP})
        # A million levels are refused, by the page's JSON writer or by the shell.
        for name in ("arraysMillion", "objectsMillion"):
            self.assertFalse(out[name]["ok"], out[name])
            self.assertFalse(out[name]["error"].startswith("non-string"), out[name])
        self.assertEqual(out["huge"], {"ok": False, "error": TOO_LARGE})
        # Half of a surrogate pair is read as U+FFFD, as the engine reads it.
        self.assertEqual(out["loneSurrogate"], {"ok": True, "value": None})
        p.wait_line(JS + "a\ufffdb$")
        self.assertEqual(out["forgedLine"], {"ok": True, "value": None})
        self.assertEqual(out["alive"], {"ok": True, "value": None})
        p.wait_line(JS + "still alive$")
        self.assertIsNone(p.proc.poll())
        # The page's line breaks stay inside its one line.
        p.wait_line(JS + re.escape(r"ok\n[desktop][external] Opening in system browser: "
                                   r"https://evil.example/\r\n[desktop][js] second") + "$")
        self.assertEqual(p.lines_matching(r"^\[desktop\]\[external\]"), [])
        self.assertEqual(p.lines_matching(r"^\[desktop\]\[js\] second"), [])

    def test_replaced_built_ins_neither_read_nor_forge_replies(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/hijack"})
        out = self.report("hijack", timeout=60)
        self.assertNotIn("failed", out)
        blocked = {"ok": False, "error": "Blocked unsupported external scheme: ftp"}
        self.assertEqual(out["before"], blocked)
        self.assertEqual(out["after"], blocked, out)
        self.assertEqual(out["log"], {"ok": True, "value": None}, out)
        self.assertFalse(out["bytes"]["ok"], out)
        self.assertTrue(out["bytes"]["error"].startswith("invalid args `message` for command `spike_log`"), out)
        self.assertFalse(out["sawReply"], out["seen"])
        self.assertFalse(out["sawChannel"], out["seen"])
        p.wait_line(JS + "after the hijack$")
        self.assertEqual(p.lines_matching("forged"), [])


if __name__ == "__main__":
    unittest.main()
