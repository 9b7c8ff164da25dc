#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/<name>_fuzz.cpp) for AFL++ under
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/, then runs
# each from its seed corpus (tests/fuzz/corpus/<name>/) for a bounded time.
#
#   scripts/fuzz.sh [-t SECONDS] [-j RUNS_AT_ONCE] [NAME...]
#
# -t is each target's time (default 600), -j how many targets run at once
# (default 1; the machine is shared, keep it at 2 or below). Without names,
# every target runs. Findings land in build-fuzz/findings/<name>/; a crash
# found is fixed, then its input is committed to the target's corpus, which
# the normal test run replays under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
at_once=1
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) at_once=$OPTARG ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

bash scripts/setup.sh

names=("$@")
if ((${#names[@]} == 0)); then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    names+=("$name")
  done
fi

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVLANE_FUZZ=ON >/dev/null
targets=()
for name in "${names[@]}"; do targets+=("${name}_fuzz"); done
cmake --build "$build" --parallel 3 --target "${targets[@]}"

# Quiet, unattended runs on a shared machine: no screen, no core binding, and
# no complaint about how this machine handles core dumps or CPU frequency.
export AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1

run_one() {
  local name=$1
  local out="$build/findings/$name"
  mkdir -p "$out"
  afl-fuzz -i "tests/fuzz/corpus/$name" -o "$out" -m none -t 2000 -V "$seconds" \
    -- "$build/tests/fuzz/${name}_fuzz" >"$out/afl.log" 2>&1 ||
    echo "$name: afl-fuzz failed, see $out/afl.log" >&2
}

running=0
for name in "${names[@]}"; do
  if ((running >= at_once)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
  running=$((running + 1))
done
wait || true

status=0
for name in "${names[@]}"; do
  stats="$build/findings/$name/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "$name: no statistics (see $build/findings/$name/afl.log)"
    status=1
    continue
  fi
  field() { sed -n "s/^$1 *: *//p" "$stats"; }
  crashes=$(find "$build/findings/$name/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
  hangs=$(find "$build/findings/$name/default/hangs" -type f -name 'id:*' 2>/dev/null | wc -l)
  echo "$name: $(field run_time) s, $(field execs_done) runs, $(field corpus_count) inputs kept," \
       "$crashes crashes, $hangs hangs"
  ((crashes == 0)) || status=1
done
exit $status
