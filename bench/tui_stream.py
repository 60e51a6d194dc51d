#!/usr/bin/env python3
"""Streams a 10,000-line answer from the scripted model server into `quorvane tui` in a
200x60 tmux pane and compares it with `cat` of the same text in the same pane.

Reports: wall time from the first answer line on screen to the last one (tui) and from the
Enter key to the last line (cat), bytes written and frames, the process's CPU time, and what
the idle process writes and how often it is switched in over three seconds. Also how long the
scripted server takes to deliver the same reply to a plain client that only reads it (the
tui's figure cannot go below that part, which `cat` reading a file does not have), and how
long `cat` of the tui's own bytes takes in the same pane (the answer's colours cost the
terminal more than plain text).

The terminal's own work is also given as the processor time of the tmux server for each of
the three (it is read from /proc and so hardly depends on how busy the machine is): what tmux
spends on the plain text, on the tui's bytes as the tui wrote them, and on the same bytes
from `cat`. TUI_BENCH_RUNS rounds (default 1) run one after the other, each round all parts
in turn, and the medians are printed after the last one.

TUI_BENCH_PIECE (default 24) is the size of the pieces the server cuts the answer into, one
flushed write each. At 24 bytes (30,000 pieces) the server's own delivery is most of the
tui's time; at 4096 it takes a few milliseconds and what is left is the tui and the terminal.

  bench/tui_stream.py BUILD_DIR      (BUILD_DIR holds bin/quorvane and tests/scripted_model_server)
"""
import json
import os
import re
import shutil
import statistics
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


def one_round(build):
    """One round of every part; the figures by name."""
    figures = {}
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
    # One for the timed tui, one for the tui whose bytes are copied, one for the plain client.
    script = {"replies": [reply, reply, reply]}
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

    def tmux_cpu():
        """Seconds the tmux server has run on a processor so far."""
        return int(open(f"/proc/{tmux_pid}/schedstat").read().split()[0]) / 1e9

    def timed_cat(command, name):
        """Runs `command` in the pane and records its wall time and tmux's processor time."""
        tmux("send-keys", "-t", "b", "-l", command)
        cpu_start = tmux_cpu()
        start = time.time()
        tmux("send-keys", "-t", "b", "Enter")
        done = wait(lambda s: f"line {LINES:05d}" in s)
        figures[f"{name}_wall"] = done - start
        figures[f"{name}_tmux_cpu"] = tmux_cpu() - cpu_start

    try:
        tmux("new-session", "-d", "-s", "b", "-x", str(WIDTH), "-y", str(HEIGHT), "env", "PS1=$ ", "sh")
        tmux("set-option", "-g", "history-limit", "50000")
        tmux_pid = int(tmux("display-message", "-p", "#{pid}").strip())
        wait(lambda s: "$" in s)
        # cat of the same text in the same pane.
        timed_cat(f"clear; cat {work}/answer.txt", "cat")

        def clear_pane():
            tmux("send-keys", "-t", "b", "-l", "clear")
            tmux("send-keys", "-t", "b", "Enter")
            wait(lambda s: f"line {LINES:05d}" not in s and "of the streamed answer" not in s)
            time.sleep(0.3)

        def run_tui(raw):
            """Starts the tui, sends the prompt and waits for the last line; with `raw`, what
            the pane gets is also copied there (which costs tmux time of its own, so the timed
            run has no copy)."""
            clear_pane()
            if raw:
                tmux("pipe-pane", "-o", "-t", "b", f"cat >> {raw}")
            tmux("send-keys", "-t", "b", "-l",
                 f"cd {work} && env QUORVANE_TEST_HOME={home} QUORVANE_LOG=off sh -c 'echo $$ > {work}/pid; exec {quorvane} tui'")
            tmux("send-keys", "-t", "b", "Enter")
            wait(lambda s: "Enter send" in s, 60)
            pid = int(open(os.path.join(work, "pid")).read())
            tmux("send-keys", "-t", "b", "-l", "go")
            cpu_start = tmux_cpu()
            tmux("send-keys", "-t", "b", "Enter")
            # The first answer line on screen, whichever it is by the time the screen is read.
            first = wait(lambda s: "of the streamed answer" in s)
            last = wait(lambda s: f"line {LINES:05d}" in s)
            return pid, last - first, tmux_cpu() - cpu_start

        def quit_tui(pid):
            tmux("send-keys", "-t", "b", "C-c")
            tmux("send-keys", "-t", "b", "C-c")
            end = time.time() + 30
            while os.path.exists(f"/proc/{pid}") and time.time() < end:
                time.sleep(0.01)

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

        pid, figures["tui_wall"], figures["tui_tmux_cpu"] = run_tui(None)
        time.sleep(0.5)
        figures["tui_cpu"] = cpu(pid)
        quit_tui(pid)

        raw = os.path.join(work, "pane.raw")
        pid, figures["tui_copied_wall"], _ = run_tui(raw)
        time.sleep(0.5)
        size_before = os.path.getsize(raw)
        sw_before = switches(pid)
        time.sleep(3)
        figures["idle_bytes"] = os.path.getsize(raw) - size_before
        figures["idle_switches"] = switches(pid) - sw_before
        data = open(raw, "rb").read()
        figures["tui_bytes"] = len(data)
        figures["tui_frames"] = data.count(b"\x1b[?2026h")
        quit_tui(pid)
        time.sleep(0.5)
        figures["server"] = server_delivery(int(port))

        # cat of the bytes the tui wrote (its colours included), in the same pane: what the
        # terminal alone needs for them. The cursor query is left out, so nothing answers
        # into the shell.
        tmux("pipe-pane", "-t", "b")
        same = os.path.join(work, "tui.bytes")
        with open(same, "wb") as f:
            f.write(data.replace(b"\x1b[6n", b""))
        clear_pane()
        timed_cat(f"cat {same}", "cat_bytes")
    finally:
        tmux("kill-server")
        server.kill()
        shutil.rmtree(work, ignore_errors=True)
    return figures


REPORT = [
    ("tui_wall", "tui: first line to last line on screen              {:.2f} s"),
    ("tui_copied_wall", "tui: the same while tmux copies the pane's bytes     {:.2f} s"),
    ("cat_wall", "cat: Enter to last line on screen                   {:.2f} s"),
    ("cat_bytes_wall", "cat: Enter to last line on screen, the tui's bytes  {:.2f} s"),
    ("server", "server: request to last byte, plain client          {:.2f} s"),
    ("tui_cpu", "tui: CPU time (user + system, all threads)          {:.2f} s"),
    ("tui_tmux_cpu", "tmux: CPU time for the tui's stream                 {:.3f} s"),
    ("cat_tmux_cpu", "tmux: CPU time for cat of the text                  {:.3f} s"),
    ("cat_bytes_tmux_cpu", "tmux: CPU time for cat of the tui's bytes           {:.3f} s"),
    ("tui_bytes", "tui: bytes written                                   {:.0f}"),
    ("tui_frames", "tui: frames                                          {:.0f}"),
    ("idle_bytes", "tui idle 3 s: bytes written                          {:.0f}"),
    ("idle_switches", "tui idle 3 s: context switches over all threads     {:.0f}"),
]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    runs = int(os.environ.get("TUI_BENCH_RUNS", "1"))
    rounds = []
    for n in range(runs):
        rounds.append(one_round(build))
        if runs > 1:
            r = rounds[-1]
            print(f"round {n + 1}: tui {r['tui_wall']:.2f} s, cat {r['cat_wall']:.2f} s, "
                  f"cat of the tui's bytes {r['cat_bytes_wall']:.2f} s, server {r['server']:.2f} s", flush=True)
    if runs > 1:
        print(f"medians of {runs} rounds:")
    for key, line in REPORT:
        print(line.format(statistics.median(r[key] for r in rounds)))


if __name__ == "__main__":
    main()
