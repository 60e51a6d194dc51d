#!/usr/bin/env python3
"""A scripted MCP server over standard streams for the MCP client tests.

Options (all optional):
  --log FILE          append every line read from stdin to FILE
  --pidfile FILE      write this process's id to FILE
  --tools NAMES       comma-separated tool names (default: echo)
  --tools-file FILE   the same, read from FILE (for lists too long for a command line)
  --pages N           split the tool list into N pages linked by nextCursor
  --init-delay SECS   wait before answering initialize
  --stamp FILE        write the time initialize arrived to FILE
  --init-error        answer initialize with a JSON-RPC error
  --silent-call N     never answer the N-th tools/call (1-based)
  --late-call N       answer the N-th tools/call only after the next request arrived
  --notify-call SECS  while answering a call, send a notification every SECS for 3 rounds
  --stderr TEXT       write TEXT to stderr at start
  --junk-call         answer tools/call with a line that is not JSON
  --exit-on-call      exit when a tools/call arrives
  --ignore-eof        keep running after stdin ends (until killed)
  --call-error        answer tools/call with a JSON-RPC error -32601
"""
import json
import os
import sys
import time


def main():
    args = sys.argv[1:]
    opts = {}
    flags = set()
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("--init-error", "--junk-call", "--exit-on-call", "--ignore-eof", "--call-error"):
            flags.add(a)
            i += 1
        else:
            opts[a] = args[i + 1]
            i += 2
    log = open(opts["--log"], "a") if "--log" in opts else None
    if "--pidfile" in opts:
        with open(opts["--pidfile"], "w") as f:
            f.write(str(os.getpid()))
    if "--stderr" in opts:
        sys.stderr.write(opts["--stderr"])
        sys.stderr.flush()
    tools = opts.get("--tools", "echo").split(",")
    if "--tools-file" in opts:
        with open(opts["--tools-file"]) as f:
            tools = f.read().strip().split(",")
    pages = int(opts.get("--pages", "1"))
    calls = 0
    held = None  # a response written only after the next request

    def send(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        if log:
            log.write(line)
            log.flush()
        msg = json.loads(line)
        if held is not None:
            send(held)
            held = None
        method = msg.get("method")
        mid = msg.get("id")
        if method == "initialize":
            if "--stamp" in opts:
                with open(opts["--stamp"], "w") as f:
                    f.write(repr(time.time()))
            if "--init-delay" in opts:
                time.sleep(float(opts["--init-delay"]))
            if "--init-error" in flags:
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000, "message": "init refused"}})
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2025-06-18", "capabilities": {}}})
        elif method == "tools/list":
            per = max(1, (len(tools) + pages - 1) // pages)
            start = int(msg.get("params", {}).get("cursor", "0"))
            chunk = tools[start:start + per]
            result = {"tools": [{"name": t, "description": "Echo " + t,
                                 "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}
                                for t in chunk]}
            if start + per < len(tools):
                result["nextCursor"] = str(start + per)
            send({"jsonrpc": "2.0", "id": mid, "result": result})
        elif method == "tools/call":
            calls += 1
            if "--exit-on-call" in flags:
                sys.exit(3)
            if str(calls) == opts.get("--silent-call"):
                continue
            if "--junk-call" in flags:
                sys.stdout.write("not json at all\n")
                sys.stdout.flush()
                continue
            if "--call-error" in flags:
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
                continue
            text = json.dumps(msg["params"].get("arguments"), sort_keys=True)
            response = {"jsonrpc": "2.0", "id": mid,
                        "result": {"content": [{"type": "text", "text": "echo:" + text}]}}
            if str(calls) == opts.get("--late-call"):
                held = response
                continue
            if "--notify-call" in opts:
                for _ in range(3):
                    time.sleep(float(opts["--notify-call"]))
                    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
            send(response)
    if "--ignore-eof" in flags:
        while True:
            time.sleep(1)


if __name__ == "__main__":
    main()
