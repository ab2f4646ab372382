#!/usr/bin/env bash
# Runs every target of a fuzzing tree (as listed in <build>/fuzz_targets.txt)
# on its corpus <build>/corpus/<target>/, one after the other. Given a number
# of seconds, each target fuzzes that long, adds the inputs it finds new to
# its corpus and leaves a crashing input in <build>/fuzz-findings/<target>/;
# given 0, each target only runs every input of its corpus once. Prints one
# line per target and fails when any target crashed, leaked, hung or failed
# one of its checks.
set -uo pipefail

build=${1:?usage: run_targets.sh <fuzzing build directory> <seconds per target, 0 to replay the corpus>}
seconds=${2:?usage: run_targets.sh <fuzzing build directory> <seconds per target, 0 to replay the corpus>}
list="$build/fuzz_targets.txt"
[ -f "$list" ] || { echo "run_targets.sh: no $list; build the target fuzz_targets first" >&2; exit 2; }

# A single input running this long counts as a hang.
per_input_timeout=25
if [ "$seconds" -eq 0 ]; then
  mode=(-runs=0)
else
  mode=(-max_total_time="$seconds" -print_final_stats=1)
fi

stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }

failed=()
while read -r name program; do
  corpus="$build/corpus/$name"
  findings="$build/fuzz-findings/$name"
  log="$findings/last-run.log"
  mkdir -p "$corpus" "$findings"
  if UBSAN_OPTIONS=print_stacktrace=1 "$program" "${mode[@]}" -timeout="$per_input_timeout" \
       -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    inputs=$(find "$corpus" -type f | wc -l)
    if [ "$seconds" -eq 0 ]; then
      echo "$name: replayed $inputs inputs"
    else
      echo "$name: $(stat number_of_executed_units "$log") runs, $(stat average_exec_per_sec "$log") exec/s," \
           "$(stat new_units_added "$log") new inputs, corpus $inputs inputs, peak RSS $(stat peak_rss_mb "$log") MB"
    fi
  else
    failed+=("$name")
    echo "$name: FAILED; the input is in $findings/, the whole log in $log"
    tail -n 40 "$log"
  fi
done <"$list"

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
