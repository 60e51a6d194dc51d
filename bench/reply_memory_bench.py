#!/usr/bin/env python3
"""Memory of one maximal model reply and of conversation streams in the built program,
measured from outside against the scripted model server.

1. exec: peak resident memory (the child's maxrss) of `quorvane exec` for one reply of
   REPLY bytes of text, against the reply limit; the reply must come out whole.
2. open streams: resident memory per stream with N idle streams open, in a fresh server.
3. closed streams: resident memory before and after M streams opened and closed (in
   batches), nothing published meanwhile.
4. server with lagging readers: three conversation streams that read their reply head and
   then never read again, one prompt whose answer is REPLY bytes; peak resident memory
   (VmHWM) against the reply limit, and resident memory once the turn has ended and the
   readers have closed, against the idle server's (taken before the streams of 2 and 3).

  bench/reply_memory_bench.py [BUILD_DIR] [--reply-mib 64] [--piece 8192] [--open 1000] [--closed 100000]

Build first: cmake --build build/release --target quorvane scripted_model_server
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import open_stream, proc_status, request  # noqa: E402

LIMIT = 64 * 1024 * 1024


def reply_text(size):
    line = "the quick brown fox jumps over the lazy dog, again and again and again.\n"
    text = (line * (size // len(line) + 1))[:size]
    return text


def start_model_server(binary, work, text, piece):
    script = os.path.join(work, "script.json")
    reply = {"format": "openai_chat", "turn": {"text": text, "piece": piece}}
    with open(script, "w") as f:
        json.dump({"replies": [], "fallback": reply}, f)
    out_path = os.path.join(work, "model.out")
    proc = subprocess.Popen([binary, script], stdout=open(out_path, "w"), stderr=subprocess.DEVNULL)
    for _ in range(2000):
        m = re.search(r"127\.0\.0\.1:(\d+)", open(out_path).read())
        if m:
            return proc, int(m.group(1))
        time.sleep(0.02)
    proc.kill()
    raise RuntimeError("the scripted model server did not start")


def make_home(work, name, port):
    home = os.path.join(work, name)
    project = os.path.join(home, "project")
    os.makedirs(os.path.join(home, ".quorvane"))
    os.makedirs(project)
    config = {"activeProfile": "p", "activeModel": "m", "runtime": {"llmMaxRetries": 0},
              "profiles": [{"name": "p", "providerKind": "openai", "apiMode": "chat_completions",
                            "baseUrl": f"http://127.0.0.1:{port}/v1", "apiKey": "k", "models": [{"id": "m"}]}]}
    with open(os.path.join(home, ".quorvane", "config.json"), "w") as f:
        json.dump(config, f)
    env = dict(os.environ, QUORVANE_TEST_HOME=home, QUORVANE_LOG="off", QUORVANE_LOG_FILE="off",
               QUORVANE_SHELL="/bin/sh")
    return home, project, env


def mib(kib):
    return kib / 1024


def bench_exec(quorvane, work, port, size):
    home, project, env = make_home(work, "exec-home", port)
    out_path = os.path.join(work, "exec.out")
    # A child started by vfork reports the parent's high-water mark as its own maxrss (the
    # kernel keeps the larger of the two at exec), and this process held the reply's text:
    # start exec by fork, whose copy starts from this process's current (small) RSS.
    use_vfork = getattr(subprocess, "_USE_VFORK", None)
    if use_vfork is not None:
        subprocess._USE_VFORK = False
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([quorvane, "exec", "--prompt", "go"], env=env, cwd=project, stdout=out,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
    if use_vfork is not None:
        subprocess._USE_VFORK = use_vfork
    whole = os.path.getsize(out_path) >= size
    print(f"exec: reply {mib(size // 1024):.1f} MiB, exit {os.waitstatus_to_exitcode(status)}, "
          f"peak RSS {mib(usage.ru_maxrss):.1f} MiB ({usage.ru_maxrss * 1024 / LIMIT:.2f}x the limit), "
          f"reply whole on stdout: {whole}")


def read_head(s):
    s.settimeout(20)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("stream closed before its head")
        got += chunk
    if not got.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(got.split(b"\r\n", 1)[0].decode())


def start_server(quorvane, env, project, home):
    server = subprocess.Popen([quorvane, "server", "--addr", "127.0.0.1:0"], env=env, cwd=project,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run_file = os.path.join(home, ".quorvane", "run.json")
    for _ in range(4000):
        if os.path.exists(run_file):
            try:
                info = json.load(open(run_file))
                request(info["port"], info["authToken"], "GET", "/api/sessions")
                return server, info["port"], info["authToken"]
            except (ValueError, KeyError, OSError):
                pass
        time.sleep(0.01)
    server.kill()
    raise RuntimeError("the server did not start")


def log_tail_has(path, needle, tail=8192):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            n = f.tell()
            f.seek(max(0, n - tail))
            return needle in f.read()
    except OSError:
        return False


def settle(pid, seconds=2.0):
    time.sleep(seconds)
    return proc_status(pid, "VmRSS")


def bench_server(quorvane, work, port, size, open_n, closed_n, batch):
    home, project, env = make_home(work, "server-home", port)
    server, sport, token = start_server(quorvane, env, project, home)
    pid = server.pid
    status, body = request(sport, token, "POST", "/api/sessions", {"workingDir": project})
    session = json.loads(body)["sessionId"]
    # Warm-up: streams opened and closed, so that what every stream shares is loaded.
    for _ in range(3):
        socks = [open_stream(sport, token, session) for _ in range(50)]
        for s in socks:
            read_head(s)
        for s in socks:
            s.close()
    idle = settle(pid)

    # 2. Open idle streams.
    before = settle(pid, 0.5)
    socks = [open_stream(sport, token, session) for _ in range(open_n)]
    for s in socks:
        read_head(s)
    with_open = settle(pid, 1.0)
    for s in socks:
        s.close()
    print(f"open streams: {open_n}: RSS {mib(before):.1f} -> {mib(with_open):.1f} MiB "
          f"({(with_open - before) * 1024 / open_n / 1024:.1f} KiB per stream)")

    # 3. Closed streams.
    before = settle(pid, 2.0)
    left = closed_n
    while left > 0:
        n = min(batch, left)
        socks = [open_stream(sport, token, session) for _ in range(n)]
        for s in socks:
            read_head(s)
        for s in socks:
            s.close()
        left -= n
    after = settle(pid, 2.0)
    print(f"closed streams: {closed_n} opened and closed: RSS {mib(before):.1f} -> {mib(after):.1f} MiB "
          f"({after - before:+d} KiB)")
    # 4. Three lagging readers and one maximal reply.
    idle = settle(pid, 1.0)
    readers = [open_stream(sport, token, session) for _ in range(3)]
    for s in readers:
        read_head(s)
    start = time.time()
    status, body = request(sport, token, "POST", f"/api/sessions/{session}/prompt", {"text": "go", "attachments": []})
    if status >= 300:
        raise RuntimeError(f"prompt: {status} {body!r}")
    log = None
    peak_sampled = 0
    while time.time() - start < 600:
        peak_sampled = max(peak_sampled, proc_status(pid, "VmRSS"))
        if log is None:
            found = glob.glob(os.path.join(home, ".quorvane", "**", f"session-{session}.jsonl"), recursive=True)
            log = found[0] if found else None
        if log and log_tail_has(log, b'"turn_completed"'):
            break
        time.sleep(0.02)
    turn_s = time.time() - start
    during = settle(pid, 1.0)
    hwm = proc_status(pid, "VmHWM")
    for s in readers:
        s.close()
    after = settle(pid, 3.0)
    whole = False
    if log:
        with open(log) as f:
            for line in f:
                if '"assistant_message_completed"' in line:
                    e = json.loads(line)
                    text = json.dumps(e)
                    whole = len(text) >= size
    print(f"server, 3 lagging readers: turn {turn_s:.1f} s, idle {mib(idle):.1f} MiB, "
          f"peak {mib(hwm):.1f} MiB ({hwm * 1024 / LIMIT:.2f}x the limit; sampled {mib(peak_sampled):.1f}), "
          f"after the turn with readers open {mib(during):.1f} MiB, after readers gone {mib(after):.1f} MiB "
          f"({(after - idle) * 100 / idle:+.0f} % of idle), reply whole in the log: {whole}")

    request(sport, token, "POST", "/api/shutdown")
    try:
        server.wait(timeout=60)
    except subprocess.TimeoutExpired:
        server.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build/release")
    ap.add_argument("--reply-mib", type=float, default=64)
    ap.add_argument("--piece", type=int, default=8192)
    ap.add_argument("--open", type=int, default=1000)
    ap.add_argument("--closed", type=int, default=100000)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--skip-exec", action="store_true")
    args = ap.parse_args()
    quorvane = os.path.abspath(os.path.join(args.build, "bin", "quorvane"))
    model_bin = os.path.abspath(os.path.join(args.build, "tests", "scripted_model_server"))
    # Just under the limit: the reply counts text bytes, and the limit itself must pass.
    size = min(int(args.reply_mib * 1024 * 1024), LIMIT) - 4096
    work = tempfile.mkdtemp(prefix="qv-reply-mem-")
    model, port = start_model_server(model_bin, work, reply_text(size), args.piece)
    try:
        if not args.skip_exec:
            bench_exec(quorvane, work, port, size)
        bench_server(quorvane, work, port, size, args.open, args.closed, args.batch)
    finally:
        model.kill()
        model.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
