#!/usr/bin/env bash
# Runs the tests of a sanitizer build and fails on any report, including one from a child
# process (the program, zv-testnet) whose own exit the test does not look at: every
# instrumented process writes its reports under <build>/sanitizer-reports/, and they are
# printed at the end.
#   scripts/run-sanitized.sh address|thread <build dir> [ctest arguments]
set -euo pipefail
kind=$1
dir=$(cd "$2" && pwd)
shift 2
supp=$(cd "$(dirname "$0")" && pwd)/sanitizers
reports=$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

case $kind in
address)
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/report"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  ;;
thread)
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0:log_path=$reports/report"
  ;;
*)
  echo "usage: $0 address|thread <build dir> [ctest arguments]" >&2
  exit 2
  ;;
esac

status=0
ctest --test-dir "$dir" --output-on-failure --timeout 900 "$@" || status=$?
shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]} > 0)); then
  for f in "${found[@]}"; do
    echo "==== $f"
    head -n 150 "$f"
    grep -h '^SUMMARY' "$f" || true
  done
  echo "${#found[@]} sanitizer report(s); see above"
  status=1
fi
exit $status
