#!/usr/bin/env python3
"""Peak memory of the program's UI process for the largest blob payloads.

    blob_rss_bench.py --program BRENVOLTA_E2E --source-dir SRC --work DIR

Runs the test variant of the real program under its own Xvfb and measures
the peak resident set (VmHWM) of the UI process, before and after one
payload passes the whole page road (page script, bridge relay, the native
message handler, the command):

  blob   - the web application's own download of a blob of 104,857,611 bytes,
           the most that fits the limit: the page script turns it into
           139,810,148 Base64 characters and the command saves the file;
  invoke - a page call of save_blob_download with 139,810,149 characters,
           the longest text the command accepts, which then fails to decode.

The figure that matters is the growth of the peak over the payload's size:
each whole copy that is alive at one time adds one.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

BLOB_BYTES = 104_857_611
INVOKE_CHARS = 139_810_149
MB = 1024 * 1024


def vm_hwm_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


BLOB_PAGE = """<script>
fetch("/ready").then(function () {
  var bytes = new Uint8Array(%d);
  for (var i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 255;
  var url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  var anchor = document.createElement("a");
  anchor.href = url;
  anchor.download = "gross.bin";
  anchor.click();
});
</script>""" % BLOB_BYTES

INVOKE_PAGE = """<script>
fetch("/ready").then(function () {
  var text = "A".repeat(%d);
  window.__BRENVOLTA_SHELL__.invoke("save_blob_download", { filename: "x.bin", dataBase64: text })
    .then(function (v) { return "resolved " + v; }, function (e) { return "rejected " + e; })
    .then(function (answer) { return fetch("/done", { method: "POST", body: answer }); });
});
</script>""" % INVOKE_CHARS


def measure(bvtest, mode: str) -> dict:
    ready_kib = {}
    sandbox = bvtest.Sandbox("bv-rss")
    program = None

    def ready(_request):
        # The UI process has not seen the payload yet: the page makes it
        # only after this answer.
        ready_kib["kib"] = vm_hwm_kib(program.proc.pid)
        return bvtest.Response(body="ok", content_type="text/plain")

    done = []
    server = bvtest.HttpServer(bvtest.WEB_APP_HOST, bvtest.WEB_APP_PORT, {
        "/": bvtest.Response(body=BLOB_PAGE if mode == "blob" else INVOKE_PAGE),
        "/ready": ready,
        "/done": lambda r: (done.append(r.body.decode()), bvtest.Response(body="ok"))[1],
    })
    try:
        program = bvtest.Program(sandbox, env={"BRENVOLTA_APP_URL": bvtest.WEB_APP_ORIGIN + "/"})
        start = time.monotonic()
        if mode == "blob":
            target = sandbox.home / "gross.bin"
            bvtest.choose_in_save_dialog(program, target, timeout=300)
            program.wait_line(r"^\[desktop\]\[blob-download\] Saved gross\.bin$", timeout=300)
            answer = f"saved {target.stat().st_size} bytes"
        else:
            bvtest.wait_until(lambda: done, timeout=300, what="the command's answer")
            answer = done[0]
        seconds = time.monotonic() - start
        peak = vm_hwm_kib(program.proc.pid)
        return {"before": ready_kib.get("kib", 0), "peak": peak, "answer": answer, "seconds": seconds}
    finally:
        if program:
            program.stop()
        server.stop()
        sandbox.cleanup()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = Path(args.work)
    display_dir = work / "display"
    display_sh = Path(args.source_dir) / "tests" / "e2e" / "display.sh"
    if subprocess.run([str(display_sh), "start", str(display_dir)]).returncode != 0:
        print("no display: blob memory benchmark skipped")
        return 0
    os.environ["BV_E2E_BIN"] = args.program
    os.environ["BV_E2E_STATE_DIR"] = str(display_dir)
    sys.path.insert(0, str(Path(args.source_dir) / "tests" / "e2e"))
    import bvtest  # noqa: E402  (reads the environment set above)
    try:
        for mode, size, what in (("blob", (BLOB_BYTES + 2) // 3 * 4, "blob of 104,857,611 bytes saved"),
                                 ("invoke", INVOKE_CHARS, "invoke with 139,810,149 characters")):
            r = measure(bvtest, mode)
            growth = (r["peak"] - r["before"]) * 1024
            print(f"ui process peak RSS, {what}: before {r['before'] / 1024:.0f} MiB, "
                  f"peak {r['peak'] / 1024:.0f} MiB, growth {growth / MB:.0f} MiB = "
                  f"{growth / size:.2f} x the Base64 text ({size / MB:.0f} MiB); "
                  f"{r['seconds']:.1f} s; answer: {r['answer']}", flush=True)
    finally:
        subprocess.run([str(display_sh), "stop", str(display_dir)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
