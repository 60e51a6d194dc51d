#!/usr/bin/env python3
"""What a tool turn of `quorvane exec` costs beyond the work it runs, measured on the built
binary against the scripted model server (which answers at once).

Two figures, each side by side with its reference in one run (runs interleaved, medians):

1. A ten-step tool turn (nine `shell` steps running `echo step N` through `bash -lc`, then
   the answer) against its limit: the same nine `bash -lc` commands run back to back, plus
   the scripted server's own time for the ten replies (fetched by a plain HTTP client).
2. A 30-step tool turn (30 `shell` steps, then the answer) with the built-in extensions on
   and with them all off (`runtime.extensionStates`).

    bench/tool_turn_overhead.py [BUILD_DIR] [RUNS]     (default build/release, 9 runs)

Build first: cmake --build build/release --target quorvane scripted_model_server
Run it with `nice -n 10` on a shared machine.
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
QUORVANE = os.path.realpath(os.path.join(BUILD, "bin/quorvane"))
SERVER = os.path.realpath(os.path.join(BUILD, "tests/scripted_model_server"))
BASH = shutil.which("bash") or "/bin/bash"
BUILTINS = ["quorvane-agent-tools", "quorvane-mcp", "quorvane-skill", "quorvane-todo-tool", "quorvane-mode",
            "quorvane-web-tools", "quorvane.memory", "quorvane-channels"]


def turn(steps, answer):
    replies = []
    for i in range(steps):
        call = {"id": f"c{i}", "name": "shell", "arguments": json.dumps({"command": f"echo step {i}"})}
        replies.append({"format": "openai_chat", "turn": {"text": "", "tool_calls": [call]}})
    replies.append({"format": "openai_chat", "turn": {"text": answer}})
    return replies


class Server:
    def __init__(self, work, name, replies):
        path = os.path.join(work, name + ".json")
        with open(path, "w") as f:
            json.dump({"replies": replies}, f)
        self.proc = subprocess.Popen([SERVER, path], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.strip().rsplit(":", 1)[1])

    def close(self):
        self.proc.kill()
        self.proc.wait()


def home_for(work, name, port, extensions_on):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, ".quorvane"))
    runtime = {"llmMaxRetries": 0}
    if not extensions_on:
        runtime["extensionStates"] = {ext: False for ext in BUILTINS}
    config = {"activeProfile": "bench", "activeModel": "bench-model", "runtime": runtime,
              "profiles": [{"name": "bench", "providerKind": "openai", "baseUrl": f"http://127.0.0.1:{port}/v1",
                            "apiKey": "bench-key", "apiMode": "chat_completions", "models": [{"id": "bench-model"}]}]}
    with open(os.path.join(home, ".quorvane", "config.json"), "w") as f:
        json.dump(config, f)
    return home


# The login shell reads the profile scripts of HOME: an empty one, the same for the program and
# for the reference, so that the machine's own profile does not weigh on either.
def bash_env(work):
    home = os.path.join(work, "login-home")
    os.makedirs(home, exist_ok=True)
    return dict(os.environ, HOME=home)


def run_exec(home, project, answer):
    env = dict(bash_env(os.path.dirname(project)), QUORVANE_TEST_HOME=home, QUORVANE_LOG="off", QUORVANE_SHELL=BASH)
    start = time.perf_counter()
    done = subprocess.run([QUORVANE, "exec", "--prompt", "go"], cwd=project, env=env, capture_output=True, text=True)
    wall = (time.perf_counter() - start) * 1000
    if done.returncode != 0 or answer not in done.stdout:
        sys.exit(f"unexpected exec output (exit {done.returncode}):\n{done.stdout}\n{done.stderr}")
    return wall


def commands_alone(work, steps):
    env = bash_env(work)
    start = time.perf_counter()
    for i in range(steps):
        subprocess.run([BASH, "-lc", f"echo step {i}"], env=env, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000


def server_alone(server, requests):
    body = json.dumps({"model": "bench-model", "stream": True, "messages": [{"role": "user", "content": "go"}]})
    start = time.perf_counter()
    for _ in range(requests):
        conn = http.client.HTTPConnection("127.0.0.1", server.port)
        conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
        conn.getresponse().read()
        conn.close()
    return (time.perf_counter() - start) * 1000


def main():
    work = tempfile.mkdtemp(prefix="tool-turn-")
    servers = []
    try:
        project = os.path.join(work, "project")
        os.makedirs(project)
        ten_answer, thirty_answer = "Done after ten steps.", "Done after thirty steps."
        ten = Server(work, "ten", turn(9, ten_answer) * (RUNS + 1))
        ref = Server(work, "ref", turn(9, ten_answer) * (RUNS + 1))
        thirty = Server(work, "thirty", turn(30, thirty_answer) * (2 * RUNS + 2))
        servers += [ten, ref, thirty]
        ten_home = home_for(work, "home-ten", ten.port, True)
        on_home = home_for(work, "home-on", thirty.port, True)
        off_home = home_for(work, "home-off", thirty.port, False)

        # Warm-up: the first start creates the session store and the last-known-good file.
        run_exec(ten_home, project, ten_answer)
        run_exec(on_home, project, thirty_answer)
        run_exec(off_home, project, thirty_answer)
        commands_alone(work, 9)
        server_alone(ref, 10)

        tens, limits, ons, offs = [], [], [], []
        for r in range(RUNS):
            wall = run_exec(ten_home, project, ten_answer)
            limit = commands_alone(work, 9) + server_alone(ref, 10)
            on = run_exec(on_home, project, thirty_answer)
            off = run_exec(off_home, project, thirty_answer)
            tens.append(wall), limits.append(limit), ons.append(on), offs.append(off)
            print(f"run {r + 1}: ten-step {wall:.1f}ms limit {limit:.1f}ms; thirty-step on {on:.1f}ms off {off:.1f}ms",
                  flush=True)
        t, l, on, off = (statistics.median(x) for x in (tens, limits, ons, offs))
        print(f"ten-step tool turn: median {t:.1f}ms, limit {l:.1f}ms (nine bash -lc and the server), {t / l:.2f}x")
        print(f"thirty-step tool turn: extensions on {on:.1f}ms, off {off:.1f}ms, {on / off:.2f}x, "
              f"{(on - off) / 30:.2f}ms per step")
    finally:
        for server in servers:
            server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
