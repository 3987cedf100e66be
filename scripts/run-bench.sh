#!/usr/bin/env bash
# Runs the benchmarks of a build and prints their figures.
set -euo pipefail
dir=${1:-build}
mapfile -t benches < <(find "$dir" -type f -executable -name '*_bench' | sort)
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$b"
done
