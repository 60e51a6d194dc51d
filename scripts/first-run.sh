#!/usr/bin/env bash
# Runs the README's steps as a newcomer would, in a temporary home, with the scripted model
# server (tests/testing/scripted_model_server_main.cc) playing the local OpenAI-compatible
# server. The steps are read from the README itself (its fenced blocks tagged `sh first-run`,
# and with --section server also those tagged `sh server`), so they cannot drift apart.
#
#   scripts/first-run.sh [--section first-run|server] [--bin DIR] [--model-server PATH]
#
# --bin DIR          a directory holding an already built `quorvane`: the README's build step
#                    then runs `DIR/quorvane version` and `DIR` goes on the PATH in place of
#                    build/release/bin (the test suite passes its own build). Without it the
#                    steps build build/release as written.
# --model-server P   the scripted model server (default: build/test/tests/scripted_model_server).
#
# The only other changes to the steps: the local server's port 8080 becomes the scripted
# server's port, the HTTP server's 3847 a free one, and the event stream, which never ends by itself, is read until the answer is
# complete.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
section=first-run
bin=""
model_server="$root/build/test/tests/scripted_model_server"
while (($#)); do
  case "$1" in
    --section) section=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --model-server) model_server=$2; shift 2 ;;
    *) echo "first-run: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ ! -x "$model_server" ]; then
  echo "first-run: no scripted model server at $model_server (build the target scripted_model_server)" >&2
  exit 2
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh user: an empty home, none of the variables that would point quorvane elsewhere.
export HOME="$work/home"
mkdir -p "$HOME"
unset QUORVANE_TEST_HOME QUORVANE_HOME_DIR QUORVANE_HTTP_TOKEN DEEPSEEK_API_KEY OPENAI_API_KEY

answer="Hello from the local model."
cat > "$work/script.json" <<EOF
{"fallback": {"format": "openai_chat", "turn": {"text": "$answer"}}}
EOF
"$model_server" "$work/script.json" --record "$work/requests.jsonl" > "$work/model-server.out" &
server_pid=$!
port=""
for _ in $(seq 1 600); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/model-server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "first-run: the model server ended" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "first-run: the model server did not start" >&2; exit 1; }

# The README's blocks of one tag, in order.
blocks() {
  awk -v tag="$1" '
    /^```/ { if (inside) { inside = 0; next } if ($0 == "```sh " tag) { inside = 1; next } }
    inside { print }
  ' "$root/README.md"
}

steps=$(blocks first-run)
if [ "$section" = server ]; then steps+=$'\n'$(blocks server); fi
if [ -z "$steps" ]; then echo "first-run: the README has no steps tagged $section" >&2; exit 1; fi
steps=${steps//127.0.0.1:8080/127.0.0.1:$port}
# The HTTP server's documented port may be taken on a shared machine: a free one stands in.
http_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
steps=${steps//127.0.0.1:3847/127.0.0.1:$http_port}
if [ -n "$bin" ]; then
  steps=${steps//.\/scripts\/run.sh version/\"$bin\/quorvane\" version}
  steps=${steps//\$PWD\/build\/release\/bin/$bin}
fi

# The event stream is read until the answer's block is complete; the server is then shut down,
# and whatever the steps left running in the background is ended with them.
prelude='trap "kill \$(jobs -p) 2>/dev/null || true" EXIT
curl() {
  case " $* " in
    *" -sN "*) command curl --max-time 120 "$@" | sed "/\"status\":\"complete\"/q" || true ;;
    *) command curl "$@" ;;
  esac
}'
epilogue=""
if [ "$section" = server ]; then
  epilogue='echo; curl -s -X POST -H "$auth" $api/shutdown; wait'
fi

echo "first-run: the steps, as run:" >&2
printf '%s\n' "$steps" | sed 's/^/    /' >&2
cd "$root"
status=0
output=$(bash -euo pipefail -c "$prelude"$'\n'"$steps"$'\n'"$epilogue" 2>"$work/stderr") || status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
  echo "first-run: the steps failed with status $status:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
if [[ "$output" != *"$answer"* ]]; then
  echo "first-run: the model's answer is not in the output" >&2
  cat "$work/stderr" >&2
  exit 1
fi
if [ "$section" = server ] && [[ "$output" != *'"status":"complete"'* ]]; then
  echo "first-run: the event stream did not show the turn's end" >&2
  cat "$work/stderr" >&2
  exit 1
fi
# The exec run's session and the server's: both deleted with their project.
if [ "$section" = server ] && [[ "$output" != *'{"deletedCount":2}'* ]]; then
  echo "first-run: the project's sessions were not deleted" >&2
  cat "$work/stderr" >&2
  exit 1
fi
if ! grep -q '"target":"/v1/chat/completions"' "$work/requests.jsonl" 2>/dev/null; then
  echo "first-run: the model server saw no Chat Completions request" >&2
  exit 1
fi
echo "first-run: $section steps passed" >&2
