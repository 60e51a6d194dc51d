#!/usr/bin/env bash
# Installs the Debian packages quorvane's build and tests need, and any further packages named
# as arguments (the fuzz set-up names its compiler). Safe to run again: packages already
# present are skipped, and apt is only touched when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-all-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libre2-dev libutf8proc-dev libssl-dev libstb-dev libtiff-dev libidn2-dev
  libspdlog-dev libfmt-dev
  ripgrep curl universal-ctags
  tmux
)

packages+=("$@")

# node and npm run the ACP client test; any node already on the machine will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present" >&2
fi

# The reference MCP server that the MCP client's end-to-end tests talk to (over stdio and
# streamable HTTP), installed into the source tree's .cache (ignored by git) so that the tests
# never fetch anything. Without npm or the registry those tests are skipped.
here=$(cd "$(dirname "$0")/.." && pwd)
mcp_dir="$here/.cache/npm/mcp"
mcp_package="@modelcontextprotocol/server-everything@2026.8.31"
if command -v npm >/dev/null 2>&1 && [ ! -f "$mcp_dir/node_modules/@modelcontextprotocol/server-everything/package.json" ]; then
  mkdir -p "$mcp_dir"
  [ -f "$mcp_dir/package.json" ] || echo '{"name":"quorvane-mcp-test-servers","private":true}' > "$mcp_dir/package.json"
  timeout 300 npm install --prefix "$mcp_dir" --no-audit --no-fund --loglevel=error "$mcp_package" >&2 ||
    echo "setup: could not install $mcp_package (the MCP end-to-end tests will be skipped)" >&2
fi
