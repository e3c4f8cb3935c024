"""Bridge calls in the real program that must never be lost or refused:
calls of a child window that closes itself right after making them, and a
blob download whose name holds half of a surrogate pair (a cut emoji)."""

import base64
import re
import unittest

from bvtest import (WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response,
                    choose_in_save_dialog, find_windows, wait_until)

JS = r"^\[desktop\]\[js\] "
CHILDREN = 6
CALLS = 20
CSV = "Datum;Stunden\n2024-05-02;8\n"

# Opens the children one after another, each when the one before is gone.
OPENER_PAGE = """<p>main</p><script>
var n = 0;
function next() {
  if (n === %d) return;
  var child = window.open("/closing-child?n=" + (n++), "_blank", "width=360,height=240");
  var wait = setInterval(function () {
    if (child && !child.closed) return;
    clearInterval(wait);
    next();
  }, 20);
}
setTimeout(next, 0);
</script>""" % CHILDREN

# At the very start of its document: the calls, then the window closes.
# The last child also saves a blob (its dialog then opens after every
# window has come and gone).
CLOSING_CHILD_PAGE = """<!doctype html><html><head><script>
var n = Number(new URLSearchParams(location.search).get("n"));
var shell = window.__BRENVOLTA_SHELL__;
if (n === %d) shell.invoke("save_blob_download", { filename: "Kind.csv", dataBase64: %s });
for (var i = 0; i < %d; i++) shell.invoke("spike_log", { message: "child " + n + " call " + i });
window.close();
</script></head><body>child</body></html>""" % (CHILDREN - 1, repr(base64.b64encode(CSV.encode()).decode()), CALLS)

# The web application's own kind of blob download, named with a lone high surrogate.
CUT_NAME_PAGE = """<script>
var anchor = document.createElement("a");
anchor.href = URL.createObjectURL(new Blob([%s], { type: "text/csv" }));
anchor.download = "Bericht \\ud83d.csv";
anchor.click();
</script>""" % repr(CSV)


# Bytes go as a bytes payload (which spike_log refuses for its key), every
# other value as JSON arguments.
PAYLOADS_PAGE = """<script>
var shell = window.__BRENVOLTA_SHELL__;
var cases = [["buffer", new ArrayBuffer(3)], ["bytes", new Uint8Array([1, 2])], ["view", new DataView(new ArrayBuffer(2))],
             ["object", { message: "plain" }], ["tagged", { message: "tagged", [Symbol.toStringTag]: "ArrayBuffer" }]];
(async function () {
  for (var i = 0; i < cases.length; i++) {
    var outcome = await shell.invoke("spike_log", cases[i][1]).then(function () { return "ok"; }, String);
    await shell.invoke("spike_log", { message: cases[i][0] + ": " + outcome });
  }
})();
</script>"""
BYTES_REFUSED = ("invalid args `message` for command `spike_log`: command spike_log expected a value for key message "
                 "but the IPC call used a bytes payload")


class BridgeCallsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/opener": Response(body=OPENER_PAGE),
            "/closing-child": Response(body=CLOSING_CHILD_PAGE),
            "/cut-name": Response(body=CUT_NAME_PAGE),
            "/payloads": Response(body=PAYLOADS_PAGE),
        })

    def test_a_child_window_that_closes_itself_at_once_loses_no_call(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/opener"})
        for n in range(CHILDREN):
            p.wait_line(JS + f"child {n} call {CALLS - 1}$")
        wait_until(lambda: len(find_windows(WINDOW_TITLE, p.proc.pid)) == 1, what="the children to close")
        for n in range(CHILDREN):
            calls = p.lines_matching(JS + f"child {n} call ")
            self.assertEqual(sorted(calls), sorted(f"[desktop][js] child {n} call {i}" for i in range(CALLS)))
        target = self.sandbox.home / "kind.csv"
        choose_in_save_dialog(p, target)
        p.wait_line(r"^\[desktop\]\[blob-download\] Saved Kind\.csv$")
        self.assertEqual(target.read_text(), CSV)

    def test_a_blob_name_with_a_cut_character_is_saved(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/cut-name"})
        name = "Bericht \ufffd.csv"
        target = self.sandbox.home / "bericht.csv"
        choose_in_save_dialog(p, target)
        p.wait_line(r"^\[desktop\]\[blob-download\] Saved " + re.escape(name) + "$")
        p.wait_line(JS + re.escape(f"Blob/data download saved: {name}") + "$")
        self.assertEqual(target.read_text(), CSV)

    def test_bytes_go_as_a_bytes_payload_and_objects_as_arguments(self):
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/payloads"})
        for name in ("buffer", "bytes", "view"):
            p.wait_line(JS + re.escape(f"{name}: {BYTES_REFUSED}") + "$")
        p.wait_line(JS + "object: ok$")
        p.wait_line(JS + "tagged: ok$")
        self.assertEqual(p.lines_matching(JS + "(plain|tagged)$"), ["[desktop][js] plain", "[desktop][js] tagged"])


if __name__ == "__main__":
    unittest.main()
