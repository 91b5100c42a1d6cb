#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes them from the kept corpora in
# fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh                       bounded run of every target (CI):
#                                         FUZZ_RUNS inputs each (20000), the
#                                         kept corpus is read, never changed
#   scripts/fuzz.sh --long [MINUTES] [NAME...]
#                                         a campaign: MINUTES per target (10),
#                                         then the inputs that reach new edges
#                                         are merged into fuzz/corpus/<name>/
#                                         (-merge=1: the corpus only grows by
#                                         what adds coverage); commit them
#
# Findings (crashes, leaks, time-outs) are kept in build-fuzz/findings/. Each
# target reports its inputs per second and peak resident memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
runs=${FUZZ_RUNS:-20000}
minutes=10
long=false
names=()
if [ "${1:-}" = "--long" ]; then
  long=true
  shift
  if [[ "${1:-}" =~ ^[0-9]+$ ]]; then minutes=$1; shift; fi
fi
names=("$@")

shopt -s nullglob
targets=()
if [ ${#names[@]} -gt 0 ]; then
  for n in "${names[@]}"; do
    [ -f "$root/fuzz/fuzz_$n.cpp" ] || { echo "fuzz: no target '$n'" >&2; exit 2; }
    targets+=("fuzz_$n")
  done
else
  for f in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
. "$root/scripts/configure.sh"
CC=clang CXX=clang++ quorvel_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

findings="$build/findings"
mkdir -p "$findings"
# Targets that write files (archive, updateplan) run about twice as fast on
# a memory file system. Their temporary folders go into the work folder,
# which goes away with everything in it.
scratch=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
work=$(mktemp -d "$scratch/quorvel-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR="$work/tmp"
# Leaks are findings too; the reports name the source line.
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
unset LSAN_OPTIONS
common=(-max_len=65536 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/")

passed=0; failed=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  kept="$root/fuzz/corpus/$name"
  mkdir -p "$kept"
  rm -rf "$work/corpus"; mkdir "$work/corpus"
  cp -r "$kept/." "$work/corpus/"
  if $long; then
    bound=(-max_total_time=$((minutes * 60)))
  else
    bound=(-runs="$runs")
  fi
  started=$SECONDS
  if "$build/fuzz/$t" "${bound[@]}" "${common[@]}" "$work/corpus" >"$work/log" 2>&1; then
    result=ok
  else
    result=FAILED
  fi
  elapsed=$((SECONDS - started))
  stat() { sed -n "s/^stat::$1: *//p" "$work/log" | tail -n 1; }
  echo "fuzz $t: $result ($(stat number_of_executed_units) inputs in ${elapsed} s," \
       "$(stat average_exec_per_sec) per second, peak $(stat peak_rss_mb) MB resident)"
  if [ "$result" = ok ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); tail -n 60 "$work/log"
  fi
  if $long; then
    # Into the kept corpus only what reaches code it does not reach yet:
    # edges, not hit counts (-use_counters=0), which keeps it about a
    # quarter of the size for the same coverage.
    before=$(find "$kept" -type f | wc -l)
    "$build/fuzz/$t" -merge=1 -use_counters=0 "${common[@]}" "$kept" "$work/corpus" >"$work/merge.log" 2>&1 ||
      { echo "fuzz $t: merge failed"; tail -n 20 "$work/merge.log"; failed=$((failed + 1)); }
    echo "fuzz $t: kept corpus $before -> $(find "$kept" -type f | wc -l) inputs ($(du -sk "$kept" | cut -f1) KiB)"
  fi
done
echo "fuzzing: $passed targets clean, $failed with findings"
[ "$failed" -eq 0 ]
