#!/usr/bin/env python3
"""Memory of `quorvane acp` under an editor that sends requests and never reads the answers.

The editor writes `initialize` requests to the agent's standard input as fast as the agent
takes them and leaves the agent's standard output unread. Every second it notes how many
requests the agent has taken, the agent's resident memory and its open descriptors (both
from /proc). An agent that bounds its unread output stops taking requests (the editor's
writes then wait) and its memory stays put; one that does not grows with every request.

Usage: bench/acp_unread_output_bench.py build/release/bin/quorvane [--seconds 30]
"""
import argparse
import fcntl
import json
import os
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_sse_bench import rss_kib  # noqa: E402  (the one reader of /proc/<pid>/status)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=int, default=30)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="quorvane-acp-bench-")
    env = dict(os.environ, QUORVANE_TEST_HOME=home, QUORVANE_LOG="off", NO_COLOR="1")
    out_r, out_w = os.pipe()  # the agent's standard output: never read
    agent = subprocess.Popen([args.binary, "acp"], stdin=subprocess.PIPE, stdout=out_w, stderr=subprocess.DEVNULL,
                             env=env, cwd=home)
    os.close(out_w)
    stdin = agent.stdin.fileno()
    fcntl.fcntl(stdin, fcntl.F_SETFL, fcntl.fcntl(stdin, fcntl.F_GETFL) | os.O_NONBLOCK)

    request_id = 0
    pending = b""
    taken_bytes = 0
    started = time.monotonic()
    next_sample = started + 1
    print("second  requests_taken  rss_mib  fds")
    while time.monotonic() - started < args.seconds:
        if not pending:
            lines = []
            for _ in range(256):
                lines.append(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "initialize",
                                         "params": {"protocolVersion": 1}}))
                request_id += 1
            pending = ("\n".join(lines) + "\n").encode()
        _, ready, _ = select.select([], [stdin], [], 0.1)
        if ready:
            try:
                n = os.write(stdin, pending)
                taken_bytes += n
                pending = pending[n:]
            except BlockingIOError:
                pass
        now = time.monotonic()
        if now >= next_sample:
            line_bytes = len(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "initialize",
                                         "params": {"protocolVersion": 1}})) + 1
            print(f"{int(now - started):6d}  {taken_bytes // line_bytes:14d}  {rss_kib(agent.pid) / 1024:7.1f}  "
                  f"{fd_count(agent.pid):3d}", flush=True)
            next_sample += 1
    agent.kill()
    agent.wait()
    os.close(out_r)


if __name__ == "__main__":
    main()
