#!/usr/bin/env bash
# Wall time and peak memory of `quorvane exec` for one scripted turn of ten tool steps
# (four `shell`, three `write`, three `read`) and a final answer, against the scripted model
# server, which answers at once: what remains beyond the commands' own time is the program's
# overhead (start-up, configuration, session store, streaming, tools, exit).
#
#   bench/exec_tool_turn.sh [BUILD_DIR] [RUNS]     (default build/release, 7 runs)
#
# Build first: cmake --build build/release --target quorvane scripted_model_server
# Prints one line per run and the median; run it with `nice -n 10` on a shared machine.
set -euo pipefail

build=${1:-build/release}
runs=${2:-7}
quorvane=$(realpath "$build/bin/quorvane")
server_bin=$(realpath "$build/tests/scripted_model_server")
work=$(mktemp -d)
trap 'kill "${server_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

# Ten tool steps, then the answer; the script repeats for every run.
python3 - "$work/script.json" "$runs" <<'EOF'
import json, sys
path, runs = sys.argv[1], int(sys.argv[2])
steps = []
for i in range(10):
    kind = ["shell", "write", "read"][i % 3] if i < 9 else "shell"
    if kind == "shell":
        call = {"id": f"c{i}", "name": "shell", "arguments": json.dumps({"command": f"echo step {i}"})}
    elif kind == "write":
        call = {"id": f"c{i}", "name": "write", "arguments": json.dumps({"path": f"f{i}.txt", "content": f"file {i}\n" * 20})}
    else:
        call = {"id": f"c{i}", "name": "read", "arguments": json.dumps({"path": f"f{i-1}.txt"})}
    steps.append({"format": "openai_chat", "turn": {"text": "", "tool_calls": [call]}})
steps.append({"format": "openai_chat", "turn": {"text": "Done after ten steps."}})
json.dump({"replies": steps * (runs + 1)}, open(path, "w"))
EOF

"$server_bin" "$work/script.json" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.out")

home="$work/home"
mkdir -p "$home/.quorvane" "$work/project"
cat > "$home/.quorvane/config.json" <<EOF
{"activeProfile": "bench", "activeModel": "bench-model", "runtime": {"llmMaxRetries": 0},
 "profiles": [{"name": "bench", "providerKind": "openai", "baseUrl": "http://127.0.0.1:$port/v1",
   "apiKey": "bench-key", "apiMode": "chat_completions", "models": [{"id": "bench-model"}]}]}
EOF

export QUORVANE_TEST_HOME="$home" QUORVANE_LOG=off QUORVANE_SHELL=/bin/sh
cd "$work/project"

# The commands' own time: the four shell commands run directly the way the tool runs them,
# as a login shell (`-lc`, which reads the profile scripts), through the same shell.
cmd_start=$(date +%s%N)
for i in 0 3 6 9; do /bin/sh -lc "echo step $i" > /dev/null; done
cmd_ms=$(( ($(date +%s%N) - cmd_start) / 1000000 ))

# One warm-up run (first start creates the session store and last-known-good file).
"$quorvane" exec --prompt go > /dev/null

walls=()
for r in $(seq "$runs"); do
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time" "$quorvane" exec --prompt go > "$work/out"
  wall=$(( ($(date +%s%N) - start) / 1000 ))
  read -r rss < "$work/time"
  grep -q "Done after ten steps." "$work/out" || { echo "run $r: unexpected output"; cat "$work/out"; exit 1; }
  echo "run $r: wall $((wall / 1000))ms peak ${rss} KiB"
  walls+=("$wall $rss")
done
printf '%s\n' "${walls[@]}" | sort -n | awk -v n="$runs" -v cmd="$cmd_ms" '
  { w[NR] = $1; if ($2 > peak) peak = $2 }
  END { m = w[int((n + 1) / 2)] / 1000;
        printf "median wall %.1fms, commands %dms, overhead %.1fms; peak %.1f MiB\n", m, cmd, m - cmd, peak / 1024 }'
version_start=$(date +%s%N)
"$quorvane" version > /dev/null
echo "quorvane version (start-up and exit alone): $(( ($(date +%s%N) - version_start) / 1000000 ))ms"
