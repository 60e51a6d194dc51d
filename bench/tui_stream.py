#!/usr/bin/env python3
"""Streams a 10,000-line answer from the scripted model server into `quorvane tui` in a
200x60 tmux pane and compares it with `cat` of the same text in the same pane.

Reports: wall time from the first answer line on screen to the last one (tui) and from the
Enter key to the last line (cat), bytes written per frame, the process's CPU time, and what
the idle process writes and how often it is switched in over three seconds. Also how long the
scripted server takes to deliver the same reply to a plain client that only reads it (the
tui's figure cannot go below that part, which `cat` reading a file does not have), and how
long `cat` of the tui's own bytes takes in the same pane (the answer's colours cost the
terminal more than plain text).

  bench/tui_stream.py BUILD_DIR      (BUILD_DIR holds bin/quorvane and tests/scripted_model_server)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

LINES = int(os.environ.get("TUI_BENCH_LINES", "10000"))
WIDTH, HEIGHT = 200, 60


def server_delivery(port):
    """Seconds from sending a chat request to the last byte of the reply, read as it comes."""
    import socket
    body = b'{"model":"m","stream":true,"messages":[]}'
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    with socket.create_connection(("127.0.0.1", port)) as conn:
        start = time.time()
        conn.sendall(request)
        tail = b""
        while True:
            data = conn.recv(1 << 20)
            if not data:
                break
            tail = (tail + data)[-16:]
            if tail.endswith(b"0\r\n\r\n"):
                break
        return time.time() - start


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    quorvane = os.path.join(build, "bin", "quorvane")
    server_bin = os.path.join(build, "tests", "scripted_model_server")
    work = tempfile.mkdtemp(prefix="tui-bench-")
    sock = os.path.join(work, "tmux.sock")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".quorvane"))
    text = "".join(f"line {i:05d} of the streamed answer, some words to fill the row a little\n" for i in range(1, LINES + 1))
    with open(os.path.join(work, "answer.txt"), "w") as f:
        f.write(text)
    reply = {"format": "openai_chat", "turn": {"text": text, "piece": int(os.environ.get("TUI_BENCH_PIECE", "24")), "finish_reason": "stop"}}
    # The second copy is for the plain client after the tui's turn.
    script = {"replies": [reply, reply]}
    with open(os.path.join(work, "script.json"), "w") as f:
        json.dump(script, f)
    server = subprocess.Popen([server_bin, os.path.join(work, "script.json")], stdout=subprocess.PIPE, text=True)
    port = re.search(r":(\d+)", server.stdout.readline()).group(1)
    config = {"activeProfile": "s", "activeModel": "m", "runtime": {"llmMaxRetries": 0},
              "profiles": [{"name": "s", "apiKey": "k", "models": [{"id": "m"}], "providerKind": "openai",
                            "baseUrl": f"http://127.0.0.1:{port}/v1", "apiMode": "chat_completions"}]}
    with open(os.path.join(home, ".quorvane", "config.json"), "w") as f:
        json.dump(config, f)

    def tmux(*args):
        return subprocess.run(["tmux", "-S", sock, "-f", "/dev/null", *args], capture_output=True, text=True).stdout

    def screen():
        return tmux("capture-pane", "-p", "-t", "b")

    def wait(pred, limit=300):
        end = time.time() + limit
        while time.time() < end:
            if pred(screen()):
                return time.time()
            time.sleep(0.01)
        raise SystemExit("timed out; screen:\n" + screen())

    try:
        tmux("new-session", "-d", "-s", "b", "-x", str(WIDTH), "-y", str(HEIGHT), "env", "PS1=$ ", "sh")
        tmux("set-option", "-g", "history-limit", "50000")
        wait(lambda s: "$" in s)
        # cat of the same text in the same pane.
        tmux("send-keys", "-t", "b", "-l", f"clear; cat {work}/answer.txt")
        start = time.time()
        tmux("send-keys", "-t", "b", "Enter")
        done = wait(lambda s: f"line {LINES:05d}" in s)
        cat_wall = done - start

        raw = os.path.join(work, "pane.raw")
        tmux("send-keys", "-t", "b", "-l", "clear")
        tmux("send-keys", "-t", "b", "Enter")
        time.sleep(0.3)
        tmux("pipe-pane", "-o", "-t", "b", f"cat >> {raw}")
        tmux("send-keys", "-t", "b", "-l",
             f"cd {work} && env QUORVANE_TEST_HOME={home} QUORVANE_LOG=off sh -c 'echo $$ > {work}/pid; exec {quorvane} tui'")
        tmux("send-keys", "-t", "b", "Enter")
        wait(lambda s: "Enter send" in s, 60)
        pid = int(open(os.path.join(work, "pid")).read())
        tmux("send-keys", "-t", "b", "-l", "go")
        tmux("send-keys", "-t", "b", "Enter")
        # The first answer line on screen, whichever it is by the time the screen is read.
        first = wait(lambda s: "of the streamed answer" in s)
        last = wait(lambda s: f"line {LINES:05d}" in s)
        time.sleep(0.5)

        def cpu(p):
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        def switches(p):
            total = 0
            for task in os.listdir(f"/proc/{p}/task"):
                for line in open(f"/proc/{p}/task/{task}/status"):
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
            return total

        cpu_used = cpu(pid)
        size_before = os.path.getsize(raw)
        sw_before = switches(pid)
        time.sleep(3)
        idle_bytes = os.path.getsize(raw) - size_before
        idle_switches = switches(pid) - sw_before
        data = open(raw, "rb").read()
        frames = data.count(b"\x1b[?2026h")
        print(f"tui: first line to last line on screen {last - first:.2f} s")
        print(f"cat: Enter to last line on screen      {cat_wall:.2f} s")
        print(f"tui: {len(data)} bytes in {frames} frames, {len(data) / max(frames, 1):.0f} bytes per frame")
        print(f"tui: CPU time {cpu_used:.2f} s (user + system, all threads)")
        print(f"tui idle 3 s: {idle_bytes} bytes written, {idle_switches} context switches over all threads")
        tmux("send-keys", "-t", "b", "C-c")
        tmux("send-keys", "-t", "b", "C-c")
        time.sleep(0.5)
        print(f"server: request to last byte of the same reply, plain client {server_delivery(int(port)):.2f} s")

        # cat of the bytes the tui wrote (its colours included), in the same pane: what the
        # terminal alone needs for them. The cursor query is left out, so nothing answers
        # into the shell.
        tmux("pipe-pane", "-t", "b")
        same = os.path.join(work, "tui.bytes")
        with open(same, "wb") as f:
            f.write(data.replace(b"\x1b[6n", b""))
        tmux("send-keys", "-t", "b", "-l", "clear")
        tmux("send-keys", "-t", "b", "Enter")
        wait(lambda s: f"line {LINES:05d}" not in s)
        tmux("send-keys", "-t", "b", "-l", f"cat {same}")
        start = time.time()
        tmux("send-keys", "-t", "b", "Enter")
        done = wait(lambda s: f"line {LINES:05d}" in s)
        print(f"cat: Enter to last line on screen, the tui's own bytes {done - start:.2f} s")
    finally:
        tmux("kill-server")
        server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
