#!/usr/bin/env python3
"""Runs the download benchmarks and prints their figures.

    run_bench.py --work DIR [--repetitions N] [--blob-bench EXE] [--pdf-bench EXE]
                 [--rss-program BRENVOLTA_E2E --source-dir SRC]

blob: saving a 100 MiB blob (decode + write) against `base64 -d > file`.
pdf:  the API PDF command fetching a 50 MiB body over HTTPS from a loopback
      server against the curl command line (same server, CA and header).
rss:  peak RSS of the real program's UI process for the largest blob
      payloads through the page road (blob_rss_bench.py).
"""
import argparse
import shutil
import subprocess
import sys
from pathlib import Path

PDF_BYTES = 50 * 1024 * 1024
HERE = Path(__file__).resolve().parent


def make_certificates(folder: Path) -> dict:
    """A throw-away CA and a server certificate for 127.0.0.3."""
    folder.mkdir(parents=True, exist_ok=True)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=folder)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bv bench CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.3",
        "-keyout", "server.key", "-out", "server.csr")
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.3\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt")
    return {"ca": folder / "ca.crt", "cert": folder / "server.crt", "key": folder / "server.key"}


def bench_blob(exe: str, work: Path, repetitions: int) -> int:
    print("== blob save (100 MiB)", flush=True)
    return subprocess.run([exe, str(work / "blob"), str(repetitions)]).returncode


def bench_pdf(exe: str, work: Path, repetitions: int) -> int:
    print("== API PDF fetch (50 MiB, HTTPS on 127.0.0.3)", flush=True)
    tls = make_certificates(work / "tls")
    server = subprocess.Popen([sys.executable, str(HERE / "pdf_body_server.py"), str(tls["cert"]), str(tls["key"]),
                               str(PDF_BYTES)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            print("the benchmark server did not start", file=sys.stderr)
            return 1
        url = f"https://127.0.0.3:{line[1]}/v1/reports/monthly?output=pdf"
        # The command's own diagnostic lines go to standard output; the figures to standard error.
        return subprocess.run([exe, url, str(tls["ca"]), str(work / "pdf"), str(repetitions)],
                              stdout=subprocess.DEVNULL).returncode
    finally:
        server.stdin.close()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--repetitions", type=int, default=7)
    ap.add_argument("--blob-bench")
    ap.add_argument("--pdf-bench")
    ap.add_argument("--rss-program")
    ap.add_argument("--source-dir")
    args = ap.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    rc = 0
    try:
        if args.blob_bench:
            rc |= bench_blob(args.blob_bench, work, args.repetitions)
        if args.pdf_bench:
            if shutil.which("curl") is None:
                print("curl is not installed: API PDF benchmark skipped")
            else:
                rc |= bench_pdf(args.pdf_bench, work, args.repetitions)
        if args.rss_program and args.source_dir:
            print("== UI process peak RSS, largest blob payloads", flush=True)
            rc |= subprocess.run([sys.executable, str(HERE / "blob_rss_bench.py"), "--program", args.rss_program,
                                  "--source-dir", args.source_dir, "--work", str(work / "rss")]).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
