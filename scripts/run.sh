#!/usr/bin/env bash
# Sets up the machine, builds quorvane (optimised) and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >&2
export CCACHE_BASEDIR="$root"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF >&2
cmake --build "$root/build/release" --target quorvane >&2
exec "$root/build/release/bin/quorvane" "$@"
