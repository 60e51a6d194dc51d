#!/usr/bin/env python3
"""The conversation snapshot route and a stream connect for a long session, side by side with
`cat` of the session's log in the same run.

The fixture is made the way the program makes it: real turns (a shell command, a file written,
a file read and an answer, each) run through the built server against the scripted model
server, then the server-written turns replicated with fresh ids
(event, turn, message and call ids) up to about 100,000 events, and every file derived from
the log (projection snapshots, listing summary, stored views) removed.

Figures, each the median of RUNS interleaved pairs (route, then `cat` of the log):
  - in memory: the route with the session open in the server;
  - after a restart: the route as the first request to a freshly started server;
  - stream connect: the time to the reply head of `GET /stream?cursor=<latest>` as the first
    request to a freshly started server.

  bench/conversation_snapshot_bench.py [BUILD_DIR] [RUNS]      (default build/release, 7)

Build first: cmake --build build/release --target quorvane scripted_model_server
"""
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import request  # noqa: E402

TARGET_EVENTS = int(os.environ.get("BENCH_EVENTS", "100000"))
TURNS = 3


def scripted_replies():
    """Per turn: a shell command, a file written, the file read, then the answer."""
    replies = []
    for t in range(TURNS):
        body = "".join(f"line {i} of the notes written in turn {t}: the quick brown fox\n" for i in range(8))
        calls = [
            {"id": f"sh{t}", "name": "shell", "arguments": json.dumps({"command": f"ls; echo turn {t}"})},
            {"id": f"wr{t}", "name": "write", "arguments": json.dumps({"path": f"notes{t}.txt", "content": body})},
            {"id": f"rd{t}", "name": "read", "arguments": json.dumps({"path": f"notes{t}.txt"})},
        ]
        for call in calls:
            replies.append({"format": "openai_chat", "turn": {"text": "", "tool_calls": [call]}})
        replies.append({"format": "openai_chat",
                        "turn": {"text": f"Turn {t} done: listed the directory, wrote and read notes{t}.txt. " * 4}})
    return replies


def start_model_server(binary, work):
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"replies": scripted_replies()}, f)
    out = open(os.path.join(work, "model.out"), "w")
    proc = subprocess.Popen([binary, script], stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(400):
        text = open(os.path.join(work, "model.out")).read()
        m = re.search(r"127\.0\.0\.1:(\d+)", text)
        if m:
            return proc, int(m.group(1))
        time.sleep(0.025)
    proc.kill()
    raise RuntimeError("the scripted model server did not start")


class Server:
    """`quorvane server` on a fixed home; started and stopped as often as asked."""

    def __init__(self, binary, home, project):
        self.binary, self.home, self.project = binary, home, project
        self.proc = None

    def start(self):
        run_file = os.path.join(self.home, ".quorvane", "run.json")
        if os.path.exists(run_file):
            os.remove(run_file)
        env = dict(os.environ, QUORVANE_TEST_HOME=self.home, QUORVANE_LOG="off", QUORVANE_LOG_FILE="off",
                   QUORVANE_SHELL="/bin/sh")
        self.proc = subprocess.Popen([self.binary, "server", "--addr", "127.0.0.1:0"], env=env, cwd=self.project,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(4000):
            if os.path.exists(run_file):
                try:
                    with open(run_file) as f:
                        info = json.load(f)
                    self.port, self.token = info["port"], info["authToken"]
                    # Ready when it answers.
                    request(self.port, self.token, "GET", "/api/sessions")
                    return
                except (ValueError, KeyError, OSError):
                    pass
            time.sleep(0.005)
        raise RuntimeError("the server did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def conversation(server, session):
    status, body = request(server.port, server.token, "GET", f"/api/sessions/{session}/conversation")
    if status != 200:
        raise RuntimeError(f"conversation: {status} {body[:200]!r}")
    return json.loads(body)


def run_turns(server, session):
    for t in range(TURNS):
        status, body = request(server.port, server.token, "POST", f"/api/sessions/{session}/prompt",
                               {"text": f"turn {t}: list the directory, write notes{t}.txt and read it back"})
        if status not in (200, 202, 204):
            raise RuntimeError(f"prompt: {status} {body!r}")
        deadline = time.time() + 60
        while True:
            view = conversation(server, session)
            answers = [b for b in view["blocks"] if b["kind"] == "assistant" and f"Turn {t} done" in b["text"]]
            if answers and view["control"]["canSubmitPrompt"]:
                break
            if time.time() > deadline:
                raise RuntimeError(f"turn {t} did not finish: {json.dumps(view)[:400]}")
            time.sleep(0.05)


ID_KEYS = {"turn_id", "call_id", "message_id", "tool_call_id"}


def collect_ids(value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            if k in ID_KEYS and isinstance(v, str) and v:
                out.add(v)
            collect_ids(v, out)
    elif isinstance(value, list):
        for v in value:
            collect_ids(v, out)


def replicate(log_path):
    """Replicates the server-written turns with fresh ids up to TARGET_EVENTS events."""
    with open(log_path) as f:
        lines = [l for l in f.read().split("\n") if l]
    # What precedes the first turn (the session start, its system prompt) stays once.
    first_turn = next(i for i, l in enumerate(lines) if '"type":"turn_started"' in l)
    head, turn_lines = lines[:first_turn], lines[first_turn:]
    print(f"server-written turns: {len(turn_lines)} events, {sum(len(l) + 1 for l in turn_lines)} bytes")
    ids = set()
    for line in turn_lines:
        collect_ids(json.loads(line), ids)
    # Longest first, so that an id that contains another is replaced whole.
    ids = sorted(ids, key=len, reverse=True)
    seq_re = re.compile(r'^\{"seq":\d+,"id":"[^"]*"')
    out = list(head)
    seq = len(head)
    copy = 0
    while seq < TARGET_EVENTS:
        fresh = {i: f"{i}-r{copy}" for i in ids} if copy else {}
        for line in turn_lines:
            text = line
            for old, new in fresh.items():
                text = text.replace(f'"{old}"', f'"{new}"')
            text = seq_re.sub(f'{{"seq":{seq},"id":"{uuid.uuid4()}"', text, count=1)
            out.append(text)
            seq += 1
        copy += 1
    with open(log_path, "w") as f:
        f.write("\n".join(out) + "\n")
    session_dir = os.path.dirname(log_path)
    shutil.rmtree(os.path.join(session_dir, "snapshots"), ignore_errors=True)
    for name in ("summary.json", "model-views.bin"):
        if os.path.exists(os.path.join(session_dir, name)):
            os.remove(os.path.join(session_dir, name))
    return len(out), os.path.getsize(log_path)


def time_cat(log_path):
    start = time.perf_counter()
    subprocess.run(["cat", log_path], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def time_route(server, session):
    """Wall time of `curl` fetching the snapshot (the process included, as for `cat`)."""
    start = time.perf_counter()
    done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                           "-H", f"Authorization: Bearer {server.token}",
                           f"http://127.0.0.1:{server.port}/api/sessions/{session}/conversation"],
                          stdout=subprocess.PIPE, check=True, text=True)
    elapsed = time.perf_counter() - start
    code, size = done.stdout.split()
    if code != "200":
        raise RuntimeError(f"route answered {code}")
    return elapsed, int(size)


def time_stream_connect(server, session, cursor):
    """Time from connecting to the end of the stream's reply head."""
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(f"GET /api/sessions/{session}/stream?cursor={cursor} HTTP/1.1\r\nHost: x\r\n"
              f"Authorization: Bearer {server.token}\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("the stream closed before its head")
        got += chunk
    elapsed = time.perf_counter() - start
    s.close()
    if not got.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"stream: {got[:100]!r}")
    return elapsed


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def report(name, route, cat):
    r, c = statistics.median(route), statistics.median(cat)
    print(f"{name:<22} route {ms(r):>10}   cat {ms(c):>8}   ratio {r / c:5.1f}x")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    quorvane = os.path.abspath(os.path.join(build, "bin", "quorvane"))
    model_bin = os.path.abspath(os.path.join(build, "tests", "scripted_model_server"))
    work = tempfile.mkdtemp(prefix="qv-snapshot-bench-")
    model = None
    server = None
    try:
        model, model_port = start_model_server(model_bin, work)
        home = os.path.join(work, "home")
        project = os.path.join(work, "project")
        os.makedirs(os.path.join(home, ".quorvane"))
        os.makedirs(project)
        config = {"activeProfile": "bench", "activeModel": "bench-model",
                  "runtime": {"llmMaxRetries": 0, "approvalMode": "yolo"},
                  "profiles": [{"name": "bench", "providerKind": "openai", "apiMode": "chat_completions",
                                "baseUrl": f"http://127.0.0.1:{model_port}/v1", "apiKey": "k",
                                "models": [{"id": "bench-model"}]}]}
        with open(os.path.join(home, ".quorvane", "config.json"), "w") as f:
            json.dump(config, f)

        server = Server(quorvane, home, project)
        server.start()
        status, body = request(server.port, server.token, "POST", "/api/sessions", {"workingDir": project})
        if status != 200:
            raise RuntimeError(f"create: {status} {body!r}")
        session = json.loads(body)["sessionId"]
        run_turns(server, session)
        server.stop()

        logs = [os.path.join(d, f) for d, _, fs in os.walk(home) for f in fs if f == f"session-{session}.jsonl"]
        log_path = logs[0]
        events, size = replicate(log_path)
        print(f"fixture: {events} events, {size / 1e6:.1f} MB log")

        server.start()
        start = time.perf_counter()
        first = conversation(server, session)
        print(f"first request after the copy (full replay): {ms(time.perf_counter() - start)}, "
              f"{len(first['blocks'])} blocks, cursor {first['cursor']['value']}")
        cursor = first["cursor"]["value"]

        route, cat = [], []
        reply_bytes = 0
        for _ in range(runs):
            elapsed, reply_bytes = time_route(server, session)
            route.append(elapsed)
            cat.append(time_cat(log_path))
        print(f"reply: {reply_bytes / 1e6:.1f} MB")
        report("in memory", route, cat)

        route, cat = [], []
        for _ in range(runs):
            server.stop()
            server.start()
            route.append(time_route(server, session)[0])
            cat.append(time_cat(log_path))
        report("after a restart", route, cat)

        connects = []
        for _ in range(runs):
            server.stop()
            server.start()
            connects.append(time_stream_connect(server, session, cursor))
        print(f"{'stream connect':<22} {ms(statistics.median(connects))} (after a restart, at cursor {cursor})")
        server.stop()
        server = None
    finally:
        if server and server.proc and server.proc.poll() is None:
            server.proc.kill()
        if model:
            model.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
