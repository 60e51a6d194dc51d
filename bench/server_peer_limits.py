#!/usr/bin/env python3
"""`quorvane server` under hostile clients and a hostile model, read from /proc.

Starts the given quorvane binary as `server` in a fresh temporary home whose model endpoint
is a local endless stream, then runs, one after the other:
  unauth   40 unauthenticated 31 MiB POSTs at once
  halfopen 5,000 connections that never finish their request head, and 200 authorised bodies
           that trickle one byte every half second (latency of an authorised request meanwhile)
  model    one prompt whose model streams text without end (peak RSS, RSS after the turn)
  wrk      authenticated GET /api/sessions at 64 connections for 10 s (needs wrk)
and prints RSS (MiB) and open descriptors of the server before and after each.

  bench/server_peer_limits.py build/release/bin/quorvane [unauth halfopen model wrk]
"""
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TOKEN = "bench-token-0123456789"


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) // 1024
    return -1


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def report(label, pid):
    print(f"  {label:<28} rss {proc_status(pid, 'VmRSS:'):>6} MiB  peak {proc_status(pid, 'VmHWM:'):>6} MiB  fds {fds(pid):>6}",
          flush=True)


def endless_model(port_holder, stop):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    port_holder.append(srv.getsockname()[1])
    # Two different pieces in turn: a piece that repeats the text so far adds nothing.
    chunk = "".join("data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": c * 32768}}]}) + "\n\n"
                    for c in "xy").encode()

    def serve(c):
        try:
            buf = b""
            while b"\r\n\r\n" not in buf:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")
            while not stop.is_set():
                c.sendall(chunk)
        except OSError:
            pass
        finally:
            c.close()

    srv.settimeout(0.2)
    while not stop.is_set():
        try:
            c, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def call(port, method, path, body=None, token=TOKEN, timeout=60):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=body)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return -1, str(e).encode()


def raw_post(port, body, token=None):
    s = socket.create_connection(("127.0.0.1", port))
    head = f"POST /api/sessions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    try:
        s.sendall((head + "\r\n").encode())
        s.sendall(body)
    except OSError:
        pass
    try:
        return s.recv(64)[:12]
    except OSError:
        return b""
    finally:
        s.close()


def timed_list(port):
    t = time.monotonic()
    status, _ = call(port, "GET", "/api/sessions", timeout=30)
    return status, (time.monotonic() - t) * 1000


def run_unauth(port, pid):
    body = b"a" * (31 * 1024 * 1024)
    report("before", pid)
    threads = [threading.Thread(target=raw_post, args=(port, body)) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    report("after 40 x 31 MiB", pid)


def run_halfopen(port, pid):
    report("before", pid)
    half = []
    for _ in range(5000):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /api/sessions HTTP/1.1\r\nHost: x\r\n")
            half.append(s)
        except OSError:
            break
    trickle = []
    for i in range(200):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(f"POST /api/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
                      "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{".encode())
            trickle.append(s)
        except OSError:
            break
    print(f"  opened {len(half)} half-open, {len(trickle)} trickling", flush=True)
    time.sleep(2)
    report("flooded", pid)
    for _ in range(3):
        status, ms = timed_list(port)
        print(f"  authorised GET /api/sessions: status {status}, {ms:.0f} ms", flush=True)
        for s in trickle:
            try:
                s.send(b" ")
            except OSError:
                pass
        time.sleep(0.5)
    time.sleep(12)
    report("12 s later", pid)
    for s in half + trickle:
        s.close()
    time.sleep(1)
    report("clients closed", pid)


def run_model(port, pid, home):
    report("before", pid)
    status, body = call(port, "POST", "/api/sessions", json.dumps({"workingDir": home}).encode())
    sid = json.loads(body)["sessionId"]
    peak = 0
    status, _ = call(port, "POST", f"/api/sessions/{sid}/prompt", json.dumps({"text": "hi"}).encode())
    t = time.monotonic()
    ended = False
    while time.monotonic() - t < 120:
        peak = max(peak, proc_status(pid, "VmRSS:"))
        s, conv = call(port, "GET", f"/api/sessions/{sid}/conversation", timeout=30)
        if s == 200 and b'"canSubmitPrompt":true' in conv and time.monotonic() - t > 2:
            ended = True
            break
        time.sleep(0.5)
    print(f"  turn ended: {ended} after {time.monotonic() - t:.1f} s, sampled peak rss {peak} MiB", flush=True)
    time.sleep(2)
    report("after the turn", pid)


def run_wrk(port, pid):
    if not shutil.which("wrk"):
        print("  wrk not installed", flush=True)
        return
    report("before", pid)
    out = subprocess.run(["wrk", "-t", "4", "-c", "64", "-d", "10s", "-H", f"Authorization: Bearer {TOKEN}",
                          f"http://127.0.0.1:{port}/api/sessions"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Requests/sec" in line or "Latency" in line or "requests in" in line or "Non-2xx" in line or "errors" in line:
            print("  " + line.strip(), flush=True)
    report("after", pid)


def main():
    binary = os.path.abspath(sys.argv[1])
    which = sys.argv[2:] or ["unauth", "halfopen", "model", "wrk"]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    stop = threading.Event()
    holder = []
    threading.Thread(target=endless_model, args=(holder, stop), daemon=True).start()
    while not holder:
        time.sleep(0.01)
    home = tempfile.mkdtemp(prefix="quorvane-bench-")
    os.makedirs(f"{home}/.quorvane")
    config = {"activeProfile": "b", "activeModel": "m", "runtime": {"llmMaxRetries": 0},
              "profiles": [{"name": "b", "apiKey": "k", "models": [{"id": "m"}], "providerKind": "openai",
                            "baseUrl": f"http://127.0.0.1:{holder[0]}/v1", "apiMode": "chat_completions"}]}
    with open(f"{home}/.quorvane/config.json", "w") as f:
        json.dump(config, f)
    env = dict(os.environ, QUORVANE_TEST_HOME=home, QUORVANE_HTTP_TOKEN=TOKEN, QUORVANE_LOG="warn",
               ASAN_OPTIONS="detect_leaks=0")
    for name in which:
        proc = subprocess.Popen([binary, "server", "--addr", "127.0.0.1:0"], env=env, cwd=home,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run_file = f"{home}/.quorvane/run.json"
        for _ in range(3000):
            try:
                port = json.load(open(run_file))["port"]
                break
            except (OSError, ValueError, KeyError):
                time.sleep(0.01)
        print(f"{name}:", flush=True)
        try:
            {"unauth": lambda: run_unauth(port, proc.pid), "halfopen": lambda: run_halfopen(port, proc.pid),
             "model": lambda: run_model(port, proc.pid, home), "wrk": lambda: run_wrk(port, proc.pid)}[name]()
        finally:
            call(port, "POST", "/api/shutdown", timeout=5)
            try:
                proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                print("  server did not stop; killed", flush=True)
                proc.kill()
                proc.wait()
            try:
                os.remove(run_file)
            except OSError:
                pass
    stop.set()
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
