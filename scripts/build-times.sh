#!/usr/bin/env bash
# Prints the slowest steps of a build from its Ninja log, and the summed time of all its
# compile and link steps, so that the cost of a build stays in view.
#
#   scripts/build-times.sh [build directory or .ninja_log] [count]
#
# The default is build/test and the 15 slowest steps. The figures are wall seconds per step
# as Ninja saw them: under parallel jobs and other load they run above the CPU time a unit
# needs alone. A step built more than once counts with its latest run only.
#
# With batches (QUORVANE_BATCH, cmake/QuorvaneBuild.cmake) a compile step is one generated
# unit, named after its first member and the number of the others ("ai.anthropic+5.cpp.o" is
# ai/anthropic.cpp and the five sources after it); the members of each batch among the
# slowest steps are listed below it.
set -euo pipefail

log=${1:-build/test}
count=${2:-15}
if [ -d "$log" ]; then log="$log/.ninja_log"; fi
build=$(dirname "$log")
if [ ! -f "$log" ]; then
  echo "build-times: no Ninja log at $log" >&2
  exit 1
fi
case $count in
  '' | *[!0-9]*) echo "build-times: the count must be a number, not '$count'" >&2; exit 1 ;;
esac

slowest=$(mktemp)
trap 'rm -f "$slowest"' EXIT
awk -F'\t' -v count="$count" -v build="$build" -v slowest="$slowest" '
  /^#/ { next }
  NF >= 4 { seconds[$4] = ($2 - $1) / 1000 }
  END {
    for (t in seconds) {
      kind = (t ~ /\.o$/) ? "compile" : "other"
      total[kind] += seconds[t]; steps[kind]++
      printf "%10.1f  %s\n", seconds[t], t | "sort -rn | head -n " count " > " slowest
    }
    close("sort -rn | head -n " count " > " slowest)
    while ((getline line < slowest) > 0) {
      print line
      # <dir>/CMakeFiles/<target>.dir/batch/<target>/<name>.cpp.o was compiled from
      # <dir>/batch/<target>/<name>.cpp in the build folder.
      object = line
      sub(/^ *[0-9.]+  /, "", object)
      if (object !~ /\/batch\/[^\/]*\/[^\/]*\.cpp\.o$/) continue
      source = object
      sub(/CMakeFiles\/[^\/]*\.dir\//, "", source)
      sub(/\.o$/, "", source)
      source = build "/" source
      while ((getline member < source) > 0)
        if (member ~ /^#include "/) { gsub(/^#include "|"$/, "", member); printf "%10s    %s\n", "", member }
      close(source)
    }
    close(slowest)
    printf "%10.1f  summed over %d compile steps\n", total["compile"], steps["compile"]
    printf "%10.1f  summed over %d other steps (links, generators)\n", total["other"], steps["other"]
  }' "$log"
