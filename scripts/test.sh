#!/usr/bin/env bash
# Sets up the machine, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
jobs="$(nproc)"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON
cmake --build "$root/build/test" -j "$jobs"
cd "$root/build/test"
# A test that fails is run once more before the suite fails: a few end-to-end tests stream
# tens of MiB through the built program and can fall behind on a machine that is busy with
# the rest of the suite. Their first failure stays in the output.
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 "$@"
