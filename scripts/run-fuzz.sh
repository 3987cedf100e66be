#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time; fails on the first crash.
# Each target starts from its seeds in tests/fuzz-seeds/<target>/ (read only) and the corpus
# earlier runs grew in <build>/corpus/<target>/.
set -euo pipefail
seeds_root=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz-seeds
dir=${1:-build-fuzz}
seconds=${2:-20}
mapfile -t targets < <(find "$dir" -type f -executable -name '*_fuzz' | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built in $dir"
  exit 1
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$dir/corpus/$name"
  artifacts="$dir/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus")
  [[ -d $seeds_root/$name ]] && dirs+=("$seeds_root/$name")
  echo "== $name (${seconds}s)"
  "$t" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 \
    -artifact_prefix="$artifacts" "${dirs[@]}" 2>&1 | tail -n 3
done
echo "all fuzz targets ran without a crash"
