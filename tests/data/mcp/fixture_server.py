#!/usr/bin/env python3
"""A scripted MCP server over standard streams for the MCP client tests.

Options (all optional):
  --log FILE          append every line read from stdin to FILE
  --pidfile FILE      write this process's id to FILE
  --tools NAMES       comma-separated tool names (default: echo)
  --tools-file FILE   the same, read from FILE (for lists too long for a command line)
  --pages N           split the tool list into N pages linked by nextCursor
  --schemas-file FILE a JSON object from tool name to the input schema that tool lists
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
  --env-dump FILE     write this process's environment to FILE as JSON at start
  --exit-after SECS   exit with status 7 SECS after start, while idle
  --exit-after-call   exit with status 7 right after answering the first tools/call
  --flood BYTES       after the handshake, write BYTES of log lines (not JSON) to stdout
  --junk-call-lines N before answering each tools/call, write N lines that are no
                      JSON-RPC messages (text, broken JSON, foreign ids, bare values)
  --ask-client        before answering each tools/call, send the client a ping (string id),
                      a roots/list (numeric id) and a notification; read the two replies and
                      append them to the --log file as "reply: <line>"
  --rich-call         answer tools/call with a text, two resource links, an embedded text
                      resource, an embedded binary resource and an image
"""
import json
import os
import sys
import threading
import time


def main():
    args = sys.argv[1:]
    opts = {}
    flags = set()
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("--init-error", "--junk-call", "--exit-on-call", "--ignore-eof", "--call-error",
                 "--exit-after-call", "--ask-client", "--rich-call"):
            flags.add(a)
            i += 1
        else:
            opts[a] = args[i + 1]
            i += 2
    log = open(opts["--log"], "a") if "--log" in opts else None
    if "--pidfile" in opts:
        with open(opts["--pidfile"], "w") as f:
            f.write(str(os.getpid()))
    if "--env-dump" in opts:
        with open(opts["--env-dump"], "w") as f:
            json.dump(dict(os.environ), f)
    if "--exit-after" in opts:
        threading.Timer(float(opts["--exit-after"]), lambda: os._exit(7)).start()
    if "--stderr" in opts:
        sys.stderr.write(opts["--stderr"])
        sys.stderr.flush()
    tools = opts.get("--tools", "echo").split(",")
    if "--tools-file" in opts:
        with open(opts["--tools-file"]) as f:
            tools = f.read().strip().split(",")
    pages = int(opts.get("--pages", "1"))
    schemas = {}
    if "--schemas-file" in opts:
        with open(opts["--schemas-file"]) as f:
            schemas = json.load(f)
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
                if "--flood" in opts:
                    left = int(opts["--flood"])
                    chunk = ("server log: " + "x" * 1000 + "\n") * 64
                    while left > 0:
                        sys.stdout.write(chunk[:left])
                        left -= len(chunk)
                    sys.stdout.write("\n")
                    sys.stdout.flush()
        elif method == "tools/list":
            per = max(1, (len(tools) + pages - 1) // pages)
            start = int(msg.get("params", {}).get("cursor", "0"))
            chunk = tools[start:start + per]
            result = {"tools": [{"name": t, "description": "Echo " + t,
                                 "inputSchema": schemas.get(t, {"type": "object",
                                                                "properties": {"text": {"type": "string"}}})}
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
            if "--junk-call-lines" in opts:
                junk = ["starting worker", "{not json", '{"id":"text-id","result":{}}', "[1,2]", "42", "",
                        '{"jsonrpc":"2.0","result":{}}', '{"id":-1,"result":{}}']
                for k in range(int(opts["--junk-call-lines"])):
                    sys.stdout.write(junk[k % len(junk)] + "\n")
                sys.stdout.flush()
            if "--ask-client" in flags:
                send({"jsonrpc": "2.0", "id": "ping-" + str(calls), "method": "ping"})
                send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}})
                send({"jsonrpc": "2.0", "id": 9000 + calls, "method": "roots/list", "params": {}})
                for _ in range(2):
                    reply = sys.stdin.readline()
                    if log:
                        log.write("reply: " + reply)
                        log.flush()
            if "--rich-call" in flags:
                send({"jsonrpc": "2.0", "id": mid, "result": {"content": [
                    {"type": "text", "text": "Here are 2 resource links"},
                    {"type": "resource_link", "name": "Resource 1", "uri": "test://static/resource/1"},
                    {"type": "resource_link", "name": "Resource 2", "uri": "test://static/resource/2"},
                    {"type": "resource", "resource": {"uri": "test://doc", "mimeType": "text/plain",
                                                      "text": "embedded text"}},
                    {"type": "resource", "resource": {"uri": "test://bin", "mimeType": "application/zip",
                                                      "blob": "AAAA"}},
                    {"type": "image", "mimeType": "image/png", "data": "iVBORw0KGgo="}]}})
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
            if "--exit-after-call" in flags:
                sys.stdout.flush()
                os._exit(7)
    if "--ignore-eof" in flags:
        while True:
            time.sleep(1)


if __name__ == "__main__":
    main()
