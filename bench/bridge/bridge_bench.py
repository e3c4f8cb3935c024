#!/usr/bin/env python3
"""Bridge benchmark: page calls through the program's bridge beside a bare
WebKitGTK script-message handler that replies at once.

    bridge_bench.py --program BRENVOLTA_E2E --bare BV_BARE_HANDLER --source-dir SRC
                    [--runs N] [--cpus LIST] [--sizes 16,1024,...]

The same page, served on the test variant's web-application address, runs in
both programs and measures with performance.now():
  - round trip: calls made one after the other, each awaited (ms per call,
    the median of groups of calls: the page's clock counts whole ms);
  - throughput: all calls of a batch in flight at once (calls per second);
for payloads of 16 B, 1 KiB, 64 KiB, 1 MiB and 10 MiB. A call is the page's
JSON text {"id", "cmd": "spike_log", "args": {"message", "pad": <payload>}}:
in the program through window.__BRENVOLTA_SHELL__.invoke (page script, relay,
the native reader, admission, the command, the answer back the same way), in
the bare program posted as that text to a main-world handler that answers
without reading it.

Both programs get the same environment and the rendering choices the program
makes on a machine without a GPU (GDK_GL=disable,
WEBKIT_DISABLE_DMABUF_RENDERER=1, hardware acceleration "never"), under their own Xvfb. Runs alternate between
the programs; the figures are medians over the runs, with the machine's load
average during them. --cpus pins both programs (taskset) to the same CPUs.

This reports figures; it asserts nothing.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

SIZES = [16, 1024, 64 * 1024, 1024 * 1024, 10 * 1024 * 1024]
# Sequential calls and calls in flight per size (after a warm-up).
COUNTS = {16: 400, 1024: 400, 64 * 1024: 100, 1024 * 1024: 20, 10 * 1024 * 1024: 5}

PAGE = """<!doctype html><meta charset="utf-8"><title>bridge bench</title><script>
var params = new URLSearchParams(location.search);
var bare = params.get("mode") === "bare";
var sizes = JSON.parse(params.get("sizes"));
var counts = JSON.parse(params.get("counts"));
function call(payload, id) {
  if (bare) {
    return window.webkit.messageHandlers.bare.postMessage(
      JSON.stringify({ id: id, cmd: "spike_log", args: { message: "b", pad: payload } }));
  }
  return window.__BRENVOLTA_SHELL__.invoke("spike_log", { message: "b", pad: payload });
}
async function measure() {
  var results = {};
  for (var s = 0; s < sizes.length; s++) {
    var size = sizes[s], n = counts[s];
    var payload = "x".repeat(size);
    var warm = Math.max(3, Math.min(50, n / 4));
    for (var i = 0; i < warm; i++) await call(payload, i);
    // The engine's clock is coarse (1 ms): short calls are timed in
    // groups, the median group's time per call is the round trip.
    var group = Math.max(1, Math.floor(n / 20));
    var times = [];
    var started = performance.now();
    for (var i = 0; i < n; i += group) {
      var t = performance.now();
      for (var j = i; j < Math.min(n, i + group); j++) await call(payload, j);
      times.push((performance.now() - t) / (Math.min(n, i + group) - i));
    }
    var sequential = performance.now() - started;
    times.sort(function (a, b) { return a - b; });
    var flight = [];
    started = performance.now();
    for (var i = 0; i < n; i++) flight.push(call(payload, i));
    await Promise.all(flight);
    var inFlight = performance.now() - started;
    results[size] = { median_ms: times[Math.floor(times.length / 2)], mean_ms: sequential / n,
                      calls_per_s: n / (inFlight / 1000) };
  }
  return results;
}
function ready() {
  if (bare || (window.__BRENVOLTA_SHELL__ && window.__BRENVOLTA_SHELL__.invoke)) return Promise.resolve();
  return new Promise(function (resolve) { setTimeout(resolve, 20); }).then(ready);
}
ready().then(function () { return fetch("/mark", { method: "POST", body: "" }); }).then(measure).then(function (r) {
  return fetch("/result", { method: "POST", body: JSON.stringify({ ok: true, results: r }) });
}, function (e) {
  return fetch("/result", { method: "POST", body: JSON.stringify({ ok: false, error: String(e) }) });
});
</script><p>bridge bench</p>"""

RENDERING = {"GDK_GL": "disable", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}


def tree_cpu_seconds(pid: int) -> float:
    """User and system time of a process and all its descendants so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
            for task in Path(f"/proc/{p}/task").iterdir():
                todo += [int(c) for c in (task / "children").read_text().split()]
        except (OSError, ValueError, IndexError):
            pass
    return total


def run_once(bvtest, argv_for, mode: str, sizes, cpus: str, timeout: float, scale: float = 1.0) -> dict:
    results = []
    got = threading.Event()

    cpu = {}
    proc = None

    def mark(_request):
        cpu["start"] = tree_cpu_seconds(proc.pid)
        return bvtest.Response(body="ok", content_type="text/plain")

    def result(request):
        cpu["end"] = tree_cpu_seconds(proc.pid)
        results.append(json.loads(request.body.decode()))
        got.set()
        return bvtest.Response(body="ok", content_type="text/plain")

    server = bvtest.HttpServer(bvtest.WEB_APP_HOST, bvtest.WEB_APP_PORT, {
        "/bench": bvtest.Response(body=PAGE),
        "/mark": mark,
        "/result": result,
    })
    sandbox = bvtest.Sandbox("bv-bridge-bench")
    query = "?mode=%s&sizes=%s&counts=%s" % (mode, json.dumps(sizes).replace(" ", ""),
                                             json.dumps([max(1, int(COUNTS.get(s, 20) * scale)) for s in sizes]).replace(" ", ""))
    url = bvtest.WEB_APP_ORIGIN + "/bench" + query
    env = sandbox.env
    env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    env.update(RENDERING)
    env["BRENVOLTA_APP_URL"] = url
    argv = argv_for(mode, url)
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    loads = [os.getloadavg()[0]]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        if not got.wait(timeout):
            raise RuntimeError(f"{mode}: no result within {timeout:.0f} s")
        loads.append(os.getloadavg()[0])
    finally:
        try:
            os.killpg(proc.pid, 15)
        except ProcessLookupError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
        server.stop()
        sandbox.cleanup()
    answer = results[0]
    if not answer.get("ok"):
        raise RuntimeError(f"{mode}: the page failed: {answer.get('error')}")
    calls = sum(2 * max(1, int(COUNTS.get(s, 20) * scale)) + max(3, min(50, int(COUNTS.get(s, 20) * scale) / 4))
                for s in sizes)
    return {"results": answer["results"], "load": statistics.mean(loads),
            "cpu_ms_per_call": 1000 * (cpu.get("end", 0) - cpu.get("start", 0)) / calls}


def size_name(size: int) -> str:
    if size >= 1024 * 1024:
        return f"{size // (1024 * 1024)} MiB"
    if size >= 1024:
        return f"{size // 1024} KiB"
    return f"{size} B"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--work", default="")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cpus", default="", help="pin both programs to these CPUs (taskset -c)")
    ap.add_argument("--sizes", default=",".join(str(s) for s in SIZES))
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the number of calls per payload")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = Path(args.work) if args.work else Path(args.program).parent / "bench-bridge"
    display_dir = work / "display"
    display_sh = Path(args.source_dir) / "tests" / "e2e" / "display.sh"
    if subprocess.run([str(display_sh), "start", str(display_dir)]).returncode != 0:
        print("no display: bridge benchmark skipped")
        return 0
    os.environ["BV_E2E_BIN"] = args.program
    os.environ["BV_E2E_STATE_DIR"] = str(display_dir)
    sys.path.insert(0, str(Path(args.source_dir) / "tests" / "e2e"))
    import bvtest  # noqa: E402  (reads the environment set above)

    def argv_for(mode, url):
        return [args.bare, url] if mode == "bare" else [args.program]

    runs = {"bridge": [], "bare": []}
    try:
        for r in range(args.runs):
            # Alternating, and each program first in every other round.
            order = ("bridge", "bare") if r % 2 == 0 else ("bare", "bridge")
            for mode in order:
                runs[mode].append(run_once(bvtest, argv_for, mode, sizes, args.cpus, args.timeout, args.scale))
            print(f"run {r + 1}/{args.runs} done, load {runs['bridge'][-1]['load']:.1f}", flush=True)
    finally:
        subprocess.run([str(display_sh), "stop", str(display_dir)])

    loads = [run["load"] for mode in runs for run in runs[mode]]
    print(f"\nbridge calls, medians of {args.runs} alternating runs each "
          f"(1-minute load average during the runs: median {statistics.median(loads):.1f}, "
          f"min {min(loads):.1f}, max {max(loads):.1f}, {os.cpu_count()} CPUs"
          + (f"; pinned to CPUs {args.cpus}" if args.cpus else "") + ")")
    print(f"{'payload':>8} | {'round trip ms':>24} | {'ratio':>5} | {'calls/s in flight':>24} | {'ratio':>5}")
    print(f"{'':>8} | {'bridge':>11}  {'bare':>11} | {'':>5} | {'bridge':>11}  {'bare':>11} | {'':>5}")
    cpu_bridge = statistics.median(run["cpu_ms_per_call"] for run in runs["bridge"])
    cpu_bare = statistics.median(run["cpu_ms_per_call"] for run in runs["bare"])
    print(f"CPU time of all processes per call, all payloads together: bridge {cpu_bridge:.3f} ms, "
          f"bare {cpu_bare:.3f} ms, ratio {cpu_bridge / cpu_bare:.2f}")
    for size in sizes:
        def med(mode, key):
            return statistics.median(run["results"][str(size)][key] for run in runs[mode])
        rt_bridge, rt_bare = med("bridge", "median_ms"), med("bare", "median_ms")
        cps_bridge, cps_bare = med("bridge", "calls_per_s"), med("bare", "calls_per_s")
        print(f"{size_name(size):>8} | {rt_bridge:11.3f}  {rt_bare:11.3f} | {rt_bridge / rt_bare:5.2f} | "
              f"{cps_bridge:11.1f}  {cps_bare:11.1f} | {cps_bridge / cps_bare:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
