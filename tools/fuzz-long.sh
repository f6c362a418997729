#!/bin/bash
# Runs every libFuzzer harness of BUILD at once, JOBS processes shared among
# them, for SECONDS, each on a scratch copy of its corpus in CORPUS; then prints
# per harness the executions, the corpus size before and after and the
# findings (crash-*, leak-*, timeout-* files), and merges the new inputs into
# CORPUS small (-merge=1 on edge coverage: only inputs that reach new edges).
#   tools/fuzz-long.sh BUILD CORPUS JOBS SECONDS
set -u
build=${1:?build folder}; corpus=${2:?corpus folder}; jobs=${3:-8}; seconds=${4:-3600}
harnesses=(fits raster xisf lz4 raw setfile settings)
# The limits of tests/fuzz/README.md: largest input, memory of the process, largest single allocation.
declare -A options=(
  [fits]="-max_len=16384 -rss_limit_mb=4096"
  [raster]="-max_len=16384 -rss_limit_mb=4096"
  [xisf]="-max_len=16384 -rss_limit_mb=2048 -malloc_limit_mb=1024"
  [lz4]="-max_len=16384 -rss_limit_mb=2048 -malloc_limit_mb=1024"
  [raw]="-max_len=8192 -rss_limit_mb=2048 -malloc_limit_mb=1024"
  [setfile]="-max_len=16384 -rss_limit_mb=4096 -malloc_limit_mb=1024"
  [settings]="-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024")
work=$(mktemp -d /tmp/vexo-fuzz-long.XXXXXX)
per=$(( jobs / ${#harnesses[@]} )); (( per < 1 )) && per=1
root=$(pwd)
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$work/$h/corpus" "$work/$h/findings"
  cp -r "$corpus/$h/." "$work/$h/corpus/" 2>/dev/null
  # One process per harness runs in place (a finding ends it); more share the time in fork mode,
  # which goes on after a finding.
  if (( per > 1 )); then parallel="-fork=$per -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"; else parallel=""; fi
  # shellcheck disable=SC2086
  ( cd "$work/$h/findings" && exec "$root/$build/tests/fuzz/ronchi_fuzz_$h" -max_total_time="$seconds" \
      ${options[$h]} $parallel -print_final_stats=1 "$work/$h/corpus" > "$work/$h/log.txt" 2>&1 ) &
  pids+=($!)
done
wait "${pids[@]}"
printf '%-10s %14s %8s %8s %9s\n' harness executions before after findings
for h in "${harnesses[@]}"; do
  log="$work/$h/log.txt"
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | awk '{s+=$1} END {print s+0}')
  [ "$execs" = 0 ] && execs=$(grep -Eo '#[0-9]+' "$log" | tail -1 | tr -d '#')
  before=$(ls "$corpus/$h" 2>/dev/null | wc -l)
  # Inputs that reach new edges join the corpus (its own inputs stay); edge
  # coverage without hit counts keeps the corpus small.
  # shellcheck disable=SC2086
  "$build/tests/fuzz/ronchi_fuzz_$h" -merge=1 -use_counters=0 ${options[$h]} "$corpus/$h" "$work/$h/corpus" \
    > /dev/null 2>&1
  after=$(ls "$corpus/$h" | wc -l)
  findings=$(ls "$work/$h/findings" | grep -cE '^(crash|leak|timeout|oom)-')
  printf '%-10s %14s %8s %8s %9s\n' "$h" "${execs:-?}" "$before" "$after" "$findings"
done
echo "logs and findings: $work"
