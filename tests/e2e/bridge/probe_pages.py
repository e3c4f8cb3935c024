"""Test pages that call the shell's bridge directly and report the answers to
the web application's test server (POST /report), so that pages of every
origin, frames included, can tell the test what they were answered."""

import json

from bvtest import WEB_APP_HOST, WEB_APP_ORIGIN

REPORT_URL = WEB_APP_ORIGIN + "/report"
# The web application's host on another port: the navigation policy lets it
# load (it compares hosts), but it is another origin for the permission table
# and the page script.
FOREIGN_HOST = WEB_APP_HOST
FOREIGN_PORT = 47814
FOREIGN_ORIGIN = f"http://{FOREIGN_HOST}:{FOREIGN_PORT}"

# Commands that change nothing visible whatever the answer.
PROBES = [
    ["spike_log", {"message": "probe from @WHO@"}],
    ["open_external_url", {"url": "ftp://files.invalid/x"}],
    ["save_blob_download", {}],
    ["download_api_pdf", {}],
    ["nav_back", {}],
    ["nav_forward", {}],
    ["nav_reload", {}],
    ["nav_home", {}],
    ["toggle_sidebar", {}],
    ["toggle_maximize_main", {}],
    ["Spike_log", {"message": "x"}],
    ["no_such_command", {}],
]

PROBE_SCRIPT = """
(function () {
  var who = @WHO_JS@;
  var probes = @PROBES@;
  function text(e) { return typeof e === "string" ? e : "non-string: " + String(e && e.message || e); }
  async function run() {
    var shell = window.__BRENVOLTA_SHELL__;
    var report = { who: who, origin: location.origin, hasShell: !!(shell && typeof shell.invoke === "function"),
                   answers: {} };
    if (report.hasShell) {
      for (var i = 0; i < probes.length; i++) {
        var cmd = probes[i][0];
        var args = JSON.parse(JSON.stringify(probes[i][1]).split("@WHO@").join(who));
        try { report.answers[cmd] = { ok: true, value: await shell.invoke(cmd, args) }; }
        catch (e) { report.answers[cmd] = { ok: false, error: text(e) }; }
      }
    }
    await fetch(@REPORT_URL@, { method: "POST", mode: "no-cors", body: JSON.stringify(report) });
  }
  run();
})();
"""


def probe_script(who: str) -> str:
    return (PROBE_SCRIPT.replace("@WHO_JS@", json.dumps(who))
            .replace("@PROBES@", json.dumps(PROBES))
            .replace("@REPORT_URL@", json.dumps(REPORT_URL)))


def probe_page(who: str, extra_body: str = "") -> str:
    return f"<!doctype html><html><body><p>{who}</p>{extra_body}<script>{probe_script(who)}</script></body></html>"


def reports(server) -> list:
    out = []
    for r in list(server.requests):
        if r.path == "/report" and r.method == "POST":
            out.append(json.loads(r.body.decode()))
    return out


def report_of(server, who: str):
    for r in reports(server):
        if r.get("who") == who:
            return r
    return None
