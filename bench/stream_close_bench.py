#!/usr/bin/env python3
"""What conversation streams leave behind in `quorvane server`, measured from outside.

1. Closed streams in an idle server: resident memory and thread count before and after
   opening and closing N streams (default 12,000, in batches), with nothing published
   meanwhile, so only the close itself can free what a stream held.
2. Streams opened at once: the server's thread count while K streams (default 50) connect
   at the same moment and stay open, against the count before.

Usage: bench/stream_close_bench.py build/release/bin/quorvane [--closed 12000] [--at-once 50]
"""
import argparse
import json
import threading
import time

from server_harness import open_stream, proc_status, request, start_server


def read_head(s):
    s.settimeout(10)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("stream closed before its head")
        got += chunk
    if not got.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(got.split(b"\r\n", 1)[0].decode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--closed", type=int, default=12000)
    ap.add_argument("--at-once", type=int, default=50)
    ap.add_argument("--batch", type=int, default=200)
    args = ap.parse_args()
    server, _, project, port, token = start_server(args.binary, "qv-stream-close-")
    pid = server.pid
    status, body = request(port, token, "POST", "/api/sessions", {"workingDir": project})
    session = json.loads(body)["sessionId"]

    # Warm up: the first streams load what every later one shares.
    for _ in range(3):
        socks = [open_stream(port, token, session) for _ in range(args.batch)]
        for s in socks:
            read_head(s)
        for s in socks:
            s.close()
    time.sleep(1.0)

    # 1. Closed streams.
    before_rss, before_threads = proc_status(pid, "VmRSS"), proc_status(pid, "Threads")
    left = args.closed
    while left > 0:
        n = min(args.batch, left)
        socks = [open_stream(port, token, session) for _ in range(n)]
        for s in socks:
            read_head(s)
        for s in socks:
            s.close()
        left -= n
    time.sleep(1.5)
    after_rss, after_threads = proc_status(pid, "VmRSS"), proc_status(pid, "Threads")
    print(f"closed streams: {args.closed} opened and closed, nothing published: RSS {before_rss} -> {after_rss} KiB "
          f"({after_rss - before_rss:+d} KiB, {(after_rss - before_rss) * 1024 / args.closed:.0f} B per stream), "
          f"threads {before_threads} -> {after_threads}")

    # 2. Streams opened at once. Idle pool threads of the first part end after their linger.
    time.sleep(12)
    base_threads = proc_status(pid, "Threads")
    peak = [base_threads]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], proc_status(pid, "Threads"))
            time.sleep(0.002)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    barrier = threading.Barrier(args.at_once)
    opened = [None] * args.at_once

    def connect(i):
        barrier.wait()
        opened[i] = open_stream(port, token, session)
        read_head(opened[i])

    workers = [threading.Thread(target=connect, args=(i,)) for i in range(args.at_once)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    time.sleep(0.5)
    sampling.set()
    sampler.join()
    open_threads = proc_status(pid, "Threads")
    print(f"streams at once: {args.at_once} opened together: threads {base_threads} before, peak {peak[0]} "
          f"(+{peak[0] - base_threads}), {open_threads} while they stay open")
    for s in opened:
        s.close()
    request(port, token, "POST", "/api/shutdown")
    server.wait(timeout=30)


if __name__ == "__main__":
    main()
