#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time; fails on the first crash.
# Each target starts from its seeds in tests/fuzz-seeds/<target>/ (read only) and the corpus
# earlier runs grew in <build>/corpus/<target>/. A target's whole output goes to
# <build>/logs/<target>.log; one line per target says how far it got, and a failing target's
# report is printed in full. One input that runs longer than 25 s counts as a hang, so a run
# takes at most about the seconds per target plus that.
set -euo pipefail
seeds_root=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz-seeds
dir=${1:-build-fuzz}
seconds=${2:-20}
mapfile -t targets < <(find "$dir" -type f -executable -name '*_fuzz' | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built in $dir"
  exit 1
fi
mkdir -p "$dir/logs"
start=$SECONDS
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$dir/corpus/$name"
  artifacts="$dir/artifacts/$name/"
  log="$dir/logs/$name.log"
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus")
  if [[ -d $seeds_root/$name ]]; then
    dirs+=("$seeds_root/$name")
  else
    echo "warning: $name has no seeds in tests/fuzz-seeds/$name"
  fi
  if ! "$t" -max_total_time="$seconds" -timeout=25 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "${dirs[@]}" >"$log" 2>&1; then
    echo "== $name FAILED (whole output: $log)"
    grep -v -e '^#[0-9]' -e '^stat::' "$log" | tail -n 80
    exit 1
  fi
  # "#<runs> DONE cov: <edges> ft: <features> corp: <inputs>/<bytes> ..."
  done_line=$(grep -m1 $'\tDONE ' "$log" || true)
  read -r runs cov corp < <(awk '{print substr($1, 2), $4, $8}' <<<"$done_line") || true
  printf '%-26s %10s runs  cov %6s  corpus %s\n' "$name" "${runs:-?}" "${cov:-?}" "${corp:-?}"
done
echo "all ${#targets[@]} fuzz targets ran without a crash in $((SECONDS - start)) s"
