#!/usr/bin/env bash
# Runs sdk_client.mjs against the built agent with the ACP TypeScript SDK from the npm
# registry, installed once into a directory of the build tree. Without node, npm or the
# registry the test is skipped (status 77), not failed.
#
#   run_sdk_client.sh QUORVANE MODEL_SERVER SDK_DIR
set -uo pipefail
quorvane=$1 model_server=$2 sdk_dir=$3
here=$(cd "$(dirname "$0")" && pwd)
sdk_package="@agentclientprotocol/sdk@2.12.1"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: node and npm are not installed (scripts/setup.sh installs them)"
  exit 77
fi
mkdir -p "$sdk_dir"
(
  flock 9
  if [ ! -f "$sdk_dir/node_modules/@agentclientprotocol/sdk/package.json" ]; then
    [ -f "$sdk_dir/package.json" ] || echo '{"name":"quorvane-acp-sdk-client","private":true}' > "$sdk_dir/package.json"
    timeout 180 npm install --prefix "$sdk_dir" --no-audit --no-fund --loglevel=error "$sdk_package" >&2
  fi
) 9>"$sdk_dir/.install.lock"
if [ ! -f "$sdk_dir/node_modules/@agentclientprotocol/sdk/package.json" ]; then
  echo "SKIPPED: the ACP SDK could not be installed from the npm registry (no network?)"
  exit 77
fi
# The script resolves the SDK from the directory it runs in.
cp "$here/sdk_client.mjs" "$sdk_dir/sdk_client.mjs"
QUORVANE="$quorvane" MODEL_SERVER="$model_server" exec node "$sdk_dir/sdk_client.mjs"
