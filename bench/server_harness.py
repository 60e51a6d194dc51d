"""What the server benchmark scripts share: a `quorvane server` on a temporary home whose
model profile points at a closed port, and plain HTTP/1.1 requests and streams to it."""
import json
import os
import socket
import subprocess
import tempfile
import time


def proc_status(pid, key):
    """A numeric field of /proc/<pid>/status (VmRSS in KiB, Threads, ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def request(port, token, method, target, body=None):
    """One request on a connection of its own: (status, body bytes)."""
    s = socket.create_connection(("127.0.0.1", port))
    data = json.dumps(body) if body is not None else ""
    head = f"{method} {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\nConnection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s.sendall((head + "\r\n" + data).encode())
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return int(out.split(b" ", 2)[1]), out.split(b"\r\n\r\n", 1)[1]


def open_stream(port, token, session, query=""):
    """A socket that has asked for the session's conversation stream (its reply unread)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/sessions/{session}/stream{query} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    return s


def start_server(binary, prefix):
    """Starts the server on a new temporary home: (process, home, project dir, port, token)."""
    home = tempfile.mkdtemp(prefix=prefix)
    project = os.path.join(home, "project")
    os.makedirs(os.path.join(home, ".quorvane"))
    os.makedirs(project)
    config = {"activeProfile": "p", "activeModel": "m", "runtime": {"llmMaxRetries": 0},
              "profiles": [{"name": "p", "providerKind": "openai", "apiMode": "chat_completions",
                            "baseUrl": "http://127.0.0.1:1/v1", "apiKey": "k", "models": [{"id": "m"}]}]}
    with open(os.path.join(home, ".quorvane", "config.json"), "w") as f:
        json.dump(config, f)
    env = dict(os.environ, QUORVANE_TEST_HOME=home, QUORVANE_LOG="off", QUORVANE_LOG_FILE="off")
    server = subprocess.Popen([os.path.abspath(binary), "server", "--addr", "127.0.0.1:0"], env=env, cwd=project,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run_file = os.path.join(home, ".quorvane", "run.json")
    for _ in range(2000):
        if os.path.exists(run_file):
            try:
                with open(run_file) as f:
                    info = json.load(f)
                return server, home, project, info["port"], info["authToken"]
            except ValueError:
                pass
        time.sleep(0.01)
    server.kill()
    raise RuntimeError(f"the server wrote no {run_file} within 20 s")
