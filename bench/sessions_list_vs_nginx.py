#!/usr/bin/env python3
"""GET /api/sessions of `quorvane server` against nginx serving the same reply bytes.

The server runs on a temporary home with N sessions (default 10) made through the API; its
reply to GET /api/sessions is saved to a file that nginx (one worker per core, keep-alive,
access log off) serves at the same path. wrk then loads both over kept-alive connections at
1, 16 and 64 connections, the two servers taking turns, and the script prints the request
rates and the server's share of nginx's rate (with --runs N, the medians of N such runs and
each run's share).

nginx is not part of the project's setup: install it for this script only
(`apt-get install nginx`). wrk must be on PATH.

Usage: bench/sessions_list_vs_nginx.py build/release/bin/quorvane [--sessions 10] [--seconds 3] [--rounds 2] [--runs 3]
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import time

from server_harness import request, start_server


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wrk(port, token, connections, seconds):
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "-H", f"Authorization: Bearer {token}", f"http://127.0.0.1:{port}/api/sessions"],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, int(errors.group(1)) if errors else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sessions", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"

    server, home, project, port, token = start_server(args.binary, "qv-list-nginx-")
    for _ in range(args.sessions):
        request(port, token, "POST", "/api/sessions", {"workingDir": project})
    status, body = request(port, token, "GET", "/api/sessions")
    assert status == 200 and len(json.loads(body)["sessions"]) == args.sessions

    root = os.path.join(home, "nginx")
    os.makedirs(os.path.join(root, "html", "api"))
    with open(os.path.join(root, "html", "api", "sessions"), "wb") as f:
        f.write(body)
    nginx_port = free_port()
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes auto;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen 127.0.0.1:{nginx_port};
    root {root}/html;
    default_type application/json;
  }}
}}
""")
    proxy = subprocess.Popen([nginx, "-p", root, "-c", os.path.join(root, "nginx.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)

    print(f"GET /api/sessions, {args.sessions} sessions, {len(body)} reply bytes; "
          f"{args.rounds} interleaved rounds of {args.seconds} s, best of each"
          + (f"; medians of {args.runs} runs" if args.runs > 1 else ""))
    print(f"{'conns':>6} {'quorvane req/s':>15} {'nginx req/s':>12} {'share':>7}"
          + ("  shares of the runs" if args.runs > 1 else ""))
    try:
        for connections in (1, 16, 64):
            runs = []
            for _ in range(args.runs):
                ours, theirs = 0.0, 0.0
                for _ in range(args.rounds):
                    rate, errors = wrk(port, token, connections, args.seconds)
                    assert errors == 0, f"{errors} failed requests"
                    ours = max(ours, rate)
                    theirs = max(theirs, wrk(nginx_port, token, connections, args.seconds)[0])
                runs.append((ours, theirs))
            ours = statistics.median(r[0] for r in runs)
            theirs = statistics.median(r[1] for r in runs)
            shares = [r[0] / r[1] for r in runs]
            line = f"{connections:>6} {ours:>15.0f} {theirs:>12.0f} {statistics.median(shares):>7.1%}"
            if args.runs > 1:
                line += "  " + " ".join(f"{share:.1%}" for share in shares)
            print(line)
    finally:
        proxy.terminate()
        proxy.wait(timeout=10)
        request(port, token, "POST", "/api/shutdown")
        server.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
