#!/bin/bash
# Runs every libFuzzer harness of BUILD at once, JOBS processes shared among
# them, for SECONDS, each on a scratch copy of its corpus in CORPUS; then prints
# per harness the executions, the corpus size before and after and the
# findings (crash-*, leak-*, timeout-* files), and merges the new inputs into
# CORPUS small (-merge=1 keeps only inputs that add coverage).
#   tools/fuzz-long.sh BUILD CORPUS JOBS SECONDS
set -u
build=${1:?build folder}; corpus=${2:?corpus folder}; jobs=${3:-8}; seconds=${4:-3600}
harnesses=(fits raster xisf lz4 raw setfile settings)
work=$(mktemp -d /tmp/vexo-fuzz-long.XXXXXX)
per=$(( jobs / ${#harnesses[@]} )); (( per < 1 )) && per=1
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$work/$h/corpus" "$work/$h/findings"
  cp -r "$corpus/$h/." "$work/$h/corpus/" 2>/dev/null
  ( cd "$work/$h/findings" && exec "$OLDPWD/$build/tests/fuzz/ronchi_fuzz_$h" -max_total_time="$seconds" \
      -fork="$per" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -print_final_stats=1 \
      "$work/$h/corpus" > "$work/$h/log.txt" 2>&1 ) &
  pids+=($!)
done
wait "${pids[@]}"
printf '%-10s %14s %8s %8s %9s\n' harness executions before after findings
for h in "${harnesses[@]}"; do
  log="$work/$h/log.txt"
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | awk '{s+=$1} END {print s+0}')
  [ "$execs" = 0 ] && execs=$(grep -Eo '#[0-9]+' "$log" | tail -1 | tr -d '#')
  before=$(ls "$corpus/$h" 2>/dev/null | wc -l)
  mkdir -p "$work/$h/merged"
  "$build/tests/fuzz/ronchi_fuzz_$h" -merge=1 "$work/$h/merged" "$corpus/$h" "$work/$h/corpus" > /dev/null 2>&1
  after=$(ls "$work/$h/merged" | wc -l)
  findings=$(ls "$work/$h/findings" | grep -cE '^(crash|leak|timeout|oom)-')
  printf '%-10s %14s %8s %8s %9s\n' "$h" "${execs:-?}" "$before" "$after" "$findings"
  if (( after > 0 )); then rm -rf "${corpus:?}/$h"; mv "$work/$h/merged" "$corpus/$h"; fi
done
echo "logs and findings: $work"
