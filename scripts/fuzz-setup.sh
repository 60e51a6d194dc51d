#!/usr/bin/env bash
# Sets up the libFuzzer build: installs clang 16 with its libFuzzer runtime (a package that
# clang-16 only recommends, so a minimal install leaves it out), configures build/fuzz, and
# makes one output folder per harness under build/fuzz/new_inputs for what a run finds.
# Arguments are passed on to cmake. Safe to run again.
#
#   ./scripts/fuzz-setup.sh
#   cmake --build build/fuzz --target quorvane_fuzz_json_reader
#   build/fuzz/fuzz/quorvane_fuzz_json_reader -max_len=300000 build/fuzz/new_inputs/json_reader fuzz/corpus/json_reader
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# clang 16 and its libFuzzer runtime, a recommended package the plain set-up leaves out.
"$root/scripts/setup.sh" clang-16 libclang-rt-16-dev

# The runtime is where clang 16 looks for it; without it every harness fails to link.
runtime="$(clang++-16 -print-runtime-dir)/libclang_rt.fuzzer-$(uname -m).a"
if [ ! -f "$runtime" ]; then
  echo "fuzz-setup: libFuzzer's runtime is missing ($runtime)" >&2
  exit 1
fi

export CCACHE_BASEDIR="$root"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DQUORVANE_FUZZ=ON -DQUORVANE_SANITIZE=ON "$@"

for corpus in "$root"/fuzz/corpus/*/; do
  mkdir -p "$root/build/fuzz/new_inputs/$(basename "$corpus")"
done
echo "fuzz-setup: build/fuzz is ready; new inputs go to build/fuzz/new_inputs/<harness>" >&2
