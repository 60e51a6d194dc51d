#!/usr/bin/env python3
"""Conversation stream figures of `quorvane server`, measured from outside.

1. Latency from a stored event to its server-sent event at a client: prompts whose model
   call fails at once (the profile points at a closed port) store turn_started,
   user_message, error_occurred and turn_completed; a client reading the session's stream
   notes when each event's line arrives, and the session log gives the time each event was
   made. Both clocks are this machine's.
2. Resident memory of the server with N open idle streams (default 1000).

Usage: bench/stream_sse_bench.py build/release/bin/quorvane [--prompts 50] [--streams 1000]
"""
import argparse
import datetime
import glob
import json
import os
import statistics
import threading
import time

from server_harness import open_stream, proc_status, request, start_server


def parse_time(text):
    # "2026-12-15T18:55:01.123456789Z" -> seconds since the epoch
    base, _, frac = text.rstrip("Z").partition(".")
    t = datetime.datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()
    return t + (float("0." + frac) if frac else 0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--prompts", type=int, default=50)
    ap.add_argument("--streams", type=int, default=1000)
    args = ap.parse_args()

    server, home, project, port, token = start_server(args.binary, "qv-stream-bench-")
    status, body = request(port, token, "POST", "/api/sessions", {"workingDir": project})
    session = json.loads(body)["sessionId"]

    # 1. Latency.
    arrivals = {}
    stream = open_stream(port, token, session)
    done = threading.Event()

    def reader():
        buf = b""
        while not done.is_set():
            try:
                chunk = stream.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            now = time.time()
            buf += chunk
            while b"data: " in buf:
                start = buf.index(b"data: ") + 6
                end = buf.find(b"\n", start)
                if end < 0:
                    break
                data = json.loads(buf[start:end])
                arrivals.setdefault(int(data["cursor"]["value"]), now)
                buf = buf[end:]

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    time.sleep(0.2)
    for _ in range(args.prompts):
        request(port, token, "POST", f"/api/sessions/{session}/prompt", {"text": "hi", "attachments": []})
        time.sleep(0.05)
    time.sleep(0.5)
    log = glob.glob(os.path.join(home, ".quorvane", "projects", "**", f"session-{session}.jsonl"), recursive=True)[0]
    made = {}
    for line in open(log):
        e = json.loads(line)
        if "seq" in e:
            made[e["seq"]] = parse_time(e["timestamp"])
    lat = sorted((arrivals[s] - made[s]) * 1000 for s in made if s in arrivals and s > 0)
    if lat:
        print(f"stored event -> SSE line at client: n={len(lat)} median={statistics.median(lat):.2f} ms "
              f"p95={lat[int(len(lat) * 0.95) - 1]:.2f} ms max={lat[-1]:.2f} ms")
    done.set()
    stream.close()

    # 2. Memory with idle streams.
    time.sleep(0.5)
    before = proc_status(server.pid, "VmRSS")
    socks = []
    for _ in range(args.streams):
        s = open_stream(port, token, session)
        socks.append(s)
    for s in socks:
        s.settimeout(5)
        s.recv(4096)  # the response head
    time.sleep(1.0)
    after = proc_status(server.pid, "VmRSS")
    print(f"RSS: {before} KiB before, {after} KiB with {args.streams} idle streams "
          f"({(after - before) / args.streams:.1f} KiB per stream)")
    for s in socks:
        s.close()
    request(port, token, "POST", "/api/shutdown")
    server.wait(timeout=30)


if __name__ == "__main__":
    main()
