#!/usr/bin/env python3
"""What configured MCP servers cost `quorvane exec`, measured from outside.

For each configuration the program runs one scripted turn (a plain text answer) against
the scripted model server in a temporary home; a watcher notes when the server records the
turn's model request. Two times per run:
  first request  from the start of `quorvane exec` to the arrival of its model request:
                 start-up plus MCP discovery, which the first request waits for;
  exit           from that request to the end of the process: the answer, closing the
                 session and stopping every MCP server.
Beside them, "bare handshakes": the same servers started at once by this script, each sent
initialize and answered, without quorvane (the floor the machine sets: on a loaded machine
starting 20 interpreters at once takes a while by itself).
The configurations: MCP off (no mcp.json); 1, 5 and 20 scripted stdio servers of which one
answers its handshake only after 2 s; 5 and 20 servers that all answer at once; and 5 that
keep running after their input ends, so that stopping each one takes its 500 ms grace.
Discovery connects every server at once, so with a slow server the first request should
come about 2 s after the time of "off", however many servers there are; and stopping
servers that ignore the end of their input should take about one grace, not one each.

Usage: bench/mcp_bench.py [BUILD_DIR] [--runs 5]     (default build/release)
Build first: cmake --build build/release --target quorvane scripted_model_server
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "tests", "data", "mcp", "fixture_server.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
SLOW_HANDSHAKE_S = 2.0


def start_model_server(binary, work):
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"replies": [], "fallback": {"format": "openai_chat", "turn": {"text": "ok"}}}, f)
    record = os.path.join(work, "requests.jsonl")
    proc = subprocess.Popen([binary, script, "--record", record], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if "listening on" not in line:
        raise SystemExit(f"scripted model server did not start: {line!r}")
    return proc, int(line.rsplit(":", 1)[1]), record


def write_home(home, port):
    os.makedirs(os.path.join(home, ".quorvane"), exist_ok=True)
    config = {"activeProfile": "bench", "activeModel": "bench-model", "runtime": {"llmMaxRetries": 0},
              "profiles": [{"name": "bench", "providerKind": "openai", "baseUrl": f"http://127.0.0.1:{port}/v1",
                            "apiKey": "bench-key", "apiMode": "chat_completions",
                            "models": [{"id": "bench-model"}]}]}
    with open(os.path.join(home, ".quorvane", "config.json"), "w") as f:
        json.dump(config, f)


def write_mcp(home, servers, slow, stubborn=False):
    path = os.path.join(home, ".quorvane", "mcp.json")
    if servers == 0:
        if os.path.exists(path):
            os.remove(path)
        return
    entries = _entries(servers, slow, stubborn)
    with open(path, "w") as f:
        json.dump({"mcpServers": entries}, f)


def mcp_entries(servers, slow, stubborn):
    return [[PYTHON] + e["args"] for e in _entries(servers, slow, stubborn).values()]


def _entries(servers, slow, stubborn):
    entries = {}
    for i in range(servers):
        args = ["-I", "-S", FIXTURE, "--tools", f"echo,lookup_{i},status_{i}"]
        if slow and i == 0:
            args += ["--init-delay", str(SLOW_HANDSHAKE_S)]
        if stubborn:
            args += ["--ignore-eof"]
        entries[f"server{i:02d}"] = {"command": PYTHON, "args": args}
    return entries


def bare_handshakes(servers, slow):
    """The same servers started at once by this script and each sent initialize: the floor
    that the machine itself sets for discovery (process start-up and the handshake)."""
    if servers == 0:
        return 0.0
    start = time.monotonic()
    procs = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for argv in mcp_entries(servers, slow, False)]
    init = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}) + "\n"
    for p in procs:
        p.stdin.write(init)
        p.stdin.flush()
    for p in procs:
        p.stdout.readline()
    took = (time.monotonic() - start) * 1000
    for p in procs:
        p.stdin.close()
        p.wait()
    return took


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def one_run(quorvane, project, env, record):
    before = file_size(record)
    arrived = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            if file_size(record) > before:
                arrived.append(time.monotonic())
                return
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.monotonic()
    run = subprocess.run([quorvane, "exec", "--prompt", "hello"], cwd=project, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    end = time.monotonic()
    time.sleep(0.01)  # let the watcher see a request recorded just before the exit
    done.set()
    watcher.join()
    if run.returncode != 0 or "ok" not in run.stdout:
        raise SystemExit(f"exec failed ({run.returncode}): {run.stdout}\n{run.stderr}")
    if not arrived:
        raise SystemExit("no model request was recorded")
    return (arrived[0] - start) * 1000, (end - arrived[0]) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    quorvane = os.path.realpath(os.path.join(args.build, "bin", "quorvane"))
    model_bin = os.path.realpath(os.path.join(args.build, "tests", "scripted_model_server"))
    work = tempfile.mkdtemp(prefix="mcp-bench-")
    model = None
    try:
        model, port, record = start_model_server(model_bin, work)
        home = os.path.join(work, "home")
        project = os.path.join(work, "project")
        os.makedirs(project)
        write_home(home, port)
        env = dict(os.environ, QUORVANE_TEST_HOME=home, QUORVANE_LOG="off", QUORVANE_SHELL="/bin/sh",
                   NO_COLOR="1")
        configs = [("MCP off", 0, False, False), ("1 server, slow (2 s)", 1, True, False),
                   ("5 servers, 1 slow (2 s)", 5, True, False), ("20 servers, 1 slow (2 s)", 20, True, False),
                   ("5 servers, all fast", 5, False, False), ("20 servers, all fast", 20, False, False),
                   ("5 servers ignoring EOF", 5, False, True)]
        one_run(quorvane, project, env, record)  # warm-up: the first start creates the stores
        print(f"{'configuration':28} {'first request (ms)':>42} {'bare handshakes':>16} {'exit (ms)':>10}")
        for label, servers, slow, stubborn in configs:
            write_mcp(home, servers, slow, stubborn)
            firsts, exits, bare = [], [], []
            for _ in range(args.runs):
                first, rest = one_run(quorvane, project, env, record)
                firsts.append(first)
                exits.append(rest)
                bare.append(bare_handshakes(servers, slow))
            spread = f"median {statistics.median(firsts):7.1f} (min {min(firsts):6.1f}, max {max(firsts):6.1f})"
            print(f"{label:28} {spread:>42} {statistics.median(bare):16.1f} {statistics.median(exits):10.1f}",
                  flush=True)
    finally:
        if model:
            model.kill()
            model.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
