#!/usr/bin/env python3
"""A test extension process for the host's extension tests (standard library only).

It speaks the host's framed JSON protocol on its standard streams: every message is the
decimal byte length of its JSON text, a line feed, then the text. The extension opens the
conversation with an initialize message whose metadata is its manifest, then answers the
host's "handler.invoke" calls and, while it runs a tool, calls host capabilities back.

Behaviour (first argument, default "normal"):
  normal   the full extension below
  silent   never sends initialize; reads its input until it closes
  exit     exits at once
  flood    writes a few megabytes of arbitrary bytes to standard error first, then normal
  failhook answers pre_tool_use with ok false
  slowhook never answers pre_tool_use
  badproto announces protocol.s5r "0.9" (the host refuses it), then reads its input until it closes
  stderrflood
           writes to standard error without end (from a thread of its own), otherwise normal
  deaf     after its handshake never reads its input again (its input pipe shrunk to a page)
  readflood
           after its handshake sends TEST_EXT_FLOOD_COUNT (default 2000) workspace.read calls
           of TEST_EXT_READ_PATH without reading a single result, then never reads again;
           counts the calls sent in TEST_EXT_COUNTFILE when set
  duphook  answers pre_tool_use with a result giving `ok` twice (false, then true)
  providerdies
           also holds a blocking before_provider_request hook, and exits once it has answered
           its first call

Environment:
  TEST_EXT_ID        the extension id (default "pyext")
  TEST_EXT_PIDFILE   when set: starts a grandchild (`sleep 300`) and appends "<own pid> <grandchild pid>"
  TEST_EXT_ENVFILE   when set: writes its environment there as JSON
  TEST_EXT_TOOLS     when set: comma-separated names of further tools it announces
  TEST_EXT_HOOKFILE  when set: appends the input of every pre_tool_use call there, one JSON line each
"""

import fcntl
import json
import os
import subprocess
import sys
import threading
import time

IN = sys.stdin.buffer
OUT = sys.stdout.buffer
BEHAVIOUR = sys.argv[1] if len(sys.argv) > 1 else "normal"
EXT_ID = os.environ.get("TEST_EXT_ID", "pyext")

_next_id = 0
_queued = []  # messages read while waiting for a host capability result


def read_frame():
    header = b""
    while True:
        byte = IN.read(1)
        if not byte:
            return None
        if byte == b"\n":
            break
        header += byte
    length = int(header.strip())
    payload = b""
    while len(payload) < length:
        chunk = IN.read(length - len(payload))
        if not chunk:
            return None
        payload += chunk
    return json.loads(payload.decode("utf-8"))


def write_frame(message):
    data = json.dumps(message, separators=(",", ":")).encode("utf-8")
    OUT.write(str(len(data)).encode("ascii") + b"\n" + data)
    OUT.flush()


def new_id():
    global _next_id
    _next_id += 1
    return "req-%d" % _next_id


def call_host(capability, payload):
    """Invokes a host capability and waits for its result; other messages are queued."""
    request_id = new_id()
    write_frame({"type": "invoke", "id": request_id, "capability": capability, "input": payload, "stream": False})
    while True:
        message = read_frame()
        if message is None:
            sys.exit(0)
        if message.get("type") == "result" and message.get("id") == request_id:
            if message.get("success"):
                return True, message.get("output")
            return False, (message.get("error") or {}).get("message", "")
        _queued.append(message)


def handler_result(ok=True, effect=None, data=None, error=None, continuations=None):
    result = {"ok": ok}
    if effect is not None:
        result["effect"] = effect
    if data is not None:
        result["data"] = data
    if error is not None:
        result["error"] = error
    if continuations:
        result["continuations"] = continuations
    return result


def run_probe(event):
    tool_input = event.get("input") or {}
    arguments = tool_input.get("arguments") or {}
    parts = []
    ok, output = call_host("quorvane.workspace.read", {"path": arguments.get("path", "")})
    parts.append("read=" + (output.get("content", "") if ok else "error:" + output))
    ok, output = call_host("quorvane.session.state.write", {"key": "probe", "content": "remembered"})
    parts.append("state_write=" + ("ok" if ok else "error:" + output))
    ok, output = call_host("quorvane.session.state.read", {"key": "probe"})
    parts.append("state_read=" + (output.get("content", "") if ok else "error:" + output))
    ok, output = call_host("quorvane.event.emit", {"event_type": "probe_seen", "payload": {"path": arguments.get("path")}})
    parts.append("emit=" + ("ok" if ok else "error:" + output))
    content = "; ".join(parts)
    return handler_result(effect="tool_outcome", data={"outcome": {"kind": "text", "content": content, "is_error": False}})


def handle_handler(payload):
    handler_id = payload.get("handler_id", "")
    event = payload.get("event") or {}
    _, kind, name = handler_id.split(":", 2)
    if kind == "tool":
        if name == "ping":
            return handler_result()
        if name == "probe":
            return run_probe(event)
        if name == "noop":
            return handler_result(data={"content": "noop done"})
        if name == "die":
            # Ends the process in the middle of the call (announce it with TEST_EXT_TOOLS).
            os._exit(3)
        if name == "chat":
            ok, output = call_host("quorvane.llm.main_chat",
                                   {"messages": [{"role": "user", "content": "asked by the extension"}]})
            content = "chat=" + (output.get("content", "") if ok else "error:" + output)
            return handler_result(data={"content": content})
        if name == "chain":
            # Continuations: the host runs "noop" next; the first result is what the tool returns.
            return handler_result(data={"content": "chain head"}, continuations=[{"call": "tool", "name": "noop"}])
        return handler_result(ok=False, error="no such tool: " + name)
    if kind == "command":
        arguments = (event.get("input") or {}).get("arguments", "")
        if name == "hello":
            return handler_result(data={"kind": "display", "content": "hello " + arguments, "is_error": False})
        return handler_result(ok=False, error="no such command: " + name)
    if kind == "hook":
        if name == "pre_tool_use":
            if BEHAVIOUR == "failhook":
                return handler_result(ok=False, error="hook crashed")
            if BEHAVIOUR == "slowhook":
                time.sleep(3600)
            hook_input = event.get("input") or {}
            if os.environ.get("TEST_EXT_HOOKFILE"):
                with open(os.environ["TEST_EXT_HOOKFILE"], "a") as f:
                    f.write(json.dumps(hook_input) + "\n")
            if hook_input.get("tool_name") == "shell":
                return handler_result(effect="block", data={"reason": "shell is blocked by pyext"})
            return handler_result()
        return handler_result()
    return handler_result(ok=False, error="unknown handler " + handler_id)


def handle(message):
    kind = message.get("type")
    if kind == "invoke":
        if message.get("capability") != "handler.invoke":
            write_frame({"type": "result", "id": message["id"], "kind": "invoke_result", "success": False,
                         "error": {"code": "unknown_capability", "message": "not offered", "retryable": False}})
            return
        payload = message.get("input") or {}
        if BEHAVIOUR == "duphook" and payload.get("handler_id", "").endswith(":hook:pre_tool_use"):
            text = ('{"type":"result","id":%s,"kind":"invoke_result","success":true,'
                    '"output":{"ok":false,"error":"refused","ok":true}}' % json.dumps(message["id"]))
            data = text.encode("utf-8")
            OUT.write(str(len(data)).encode("ascii") + b"\n" + data)
            OUT.flush()
            return
        output = handle_handler(payload)
        write_frame({"type": "result", "id": message["id"], "kind": "invoke_result", "success": True,
                     "output": output})
        if BEHAVIOUR == "providerdies" and payload.get("handler_id", "").endswith(":hook:before_provider_request"):
            OUT.flush()
            os._exit(0)
    # results of calls nobody waits for, cancels and events need no answer


def manifest():
    extra = [{"name": name, "description": "announced by " + EXT_ID, "parameters": {"type": "object"}}
             for name in os.environ.get("TEST_EXT_TOOLS", "").split(",") if name]
    return {
        "protocol": {"s5r": "1.0"},
        "extension_id": EXT_ID,
        "version": "1.2.3",
        "capabilities": ["session_state", "workspace_read", "emit_events", "main_model"],
        "tools": [
            {"name": "probe", "description": "Reads a workspace file through the host",
             "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}},
            {"name": "noop", "description": "Does nothing", "parameters": {"type": "object"}, "mode": "parallel"},
            {"name": "chain", "description": "Asks the host to run noop next", "parameters": {"type": "object"}},
            {"name": "chat", "description": "Asks the host's main model", "parameters": {"type": "object"}},
        ] + extra,
        "commands": [{"name": "hello", "description": "Greets"}],
        "hooks": [{"on": "pre_tool_use", "mode": "blocking"}]
        + ([{"on": "before_provider_request", "mode": "blocking"}] if BEHAVIOUR == "providerdies" else []),
        "extension_events": [{"event_type": "probe_seen"}],
    }


def main():
    if os.environ.get("TEST_EXT_ENVFILE"):
        with open(os.environ["TEST_EXT_ENVFILE"], "w") as f:
            json.dump(dict(os.environ), f)
    if os.environ.get("TEST_EXT_PIDFILE"):
        grandchild = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        with open(os.environ["TEST_EXT_PIDFILE"], "a") as f:
            f.write("%d %d\n" % (os.getpid(), grandchild.pid))
    if BEHAVIOUR == "exit":
        return
    if BEHAVIOUR == "silent":
        while IN.read(4096):
            pass
        return
    if BEHAVIOUR == "flood":
        junk = bytes(range(256)) * 64  # no line ends to speak of, and not UTF-8
        for _ in range(256):
            sys.stderr.buffer.write(junk)
        sys.stderr.buffer.flush()
    if BEHAVIOUR == "stderrflood":
        def flood_stderr():
            junk = bytes(range(256)) * 256
            while True:
                os.write(2, junk)
        threading.Thread(target=flood_stderr, daemon=True).start()
    metadata = manifest()
    if BEHAVIOUR == "badproto":
        metadata["protocol"] = {"s5r": "0.9"}
    write_frame({"type": "initialize", "id": "init-1", "protocol_version": "1.0",
                 "peer": {"name": EXT_ID, "role": "extension", "version": "1.2.3"},
                 "metadata": metadata})
    if BEHAVIOUR == "badproto":
        while IN.read(4096):
            pass
        return
    if BEHAVIOUR == "deaf":
        try:
            fcntl.fcntl(0, 1031, 4096)  # F_SETPIPE_SZ: a few kilobytes fill the pipe
        except OSError:
            pass
        time.sleep(3600)
        return
    if BEHAVIOUR == "readflood":
        count = int(os.environ.get("TEST_EXT_FLOOD_COUNT", "2000"))
        path = os.environ.get("TEST_EXT_READ_PATH", "")
        countfile = os.environ.get("TEST_EXT_COUNTFILE")
        for sent in range(1, count + 1):
            write_frame({"type": "invoke", "id": new_id(), "capability": "quorvane.workspace.read",
                         "input": {"path": path}, "stream": False})
            if countfile:
                with open(countfile, "w") as f:
                    f.write(str(sent))
        time.sleep(3600)
        return
    while True:
        if _queued:
            message = _queued.pop(0)
        else:
            message = read_frame()
            if message is None:
                return
        handle(message)


if __name__ == "__main__":
    main()
