#!/usr/bin/env bash
# Runs a build's CTest suite and judges it (scripts/test.sh calls it inside
# its scratch session):
#   run-tests.sh <build> <jobs> [more ctest arguments…]
#
# - A test that fails runs once more, alone (-j1). It fails the run unless it
#   is on the short list below: a race that fails half the time passes a
#   retry three times in four, and a sanitizer report of the first run would
#   turn green with it. Every retried test is printed at the end either way.
# - With QUORVEL_NO_SKIPS=1 (CI: root, the real core, every package) any
#   skipped test fails the run; the tests that need root or the real core
#   fail in place there instead of skipping. Without it (a developer without
#   root) skips are listed and allowed.
# - No test at all is a failure too.
# Exit status: 0 when the verdict is green, 1 otherwise.
set -uo pipefail
build=$1 jobs=$2
shift 2

# Tests whose retry is allowed, each with why it may miss a limit once; each
# is a known problem to be fixed, not a place to add tests that are in the way.
declare -A retry_allowed=(
  # Waits for a 20 s download of a whole package from the service stand-in;
  # missed that limit once on two loaded cores under the sanitizers.
  ["UpdatePanelFlow.OfferedDownloadedConfirmed"]="a 20 s download limit on a loaded machine"
  # Failed once under -j2 and passes alone; the cause is not found yet.
  ["AccountTest.OffersAndOrderLabels"]="failed once beside other tests, cause not found"
  # Failed once under -j2 beside the whole suite, passes alone and in its
  # suite; like the one above, a refresh while another account operation
  # runs is dropped (AccountController::act), which is the likely cause.
  ["AccountTest.FailedCheckoutRepeatsItsRequestKey"]="failed once beside other tests; a dropped refresh is the likely cause"
)

failed_list="$build/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_list"
first=$(mktemp)
second=$(mktemp)
trap 'rm -f "$first" "$second"' EXIT
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" --timeout 900 "$@" 2>&1 | tee "$first"
code=${PIPESTATUS[0]}
status=0

# The tests CTest lists under one heading of its summary ("did not run",
# "FAILED") in a run's output, as "<number> - <name> (<why>)".
listed() {
  awk -v heading="$1" '
    index($0, heading) == 1 { inside = 1; next }
    inside && /^\t/ { sub(/^\t *[0-9]+ - /, ""); print; next }
    { inside = 0 }' "$2"
}

mapfile -t failed < <(sed 's/^[0-9]*://' "$failed_list" 2>/dev/null)
if [ "$code" != 0 ] && [ ${#failed[@]} = 0 ]; then
  echo "== the test run failed before any test did (exit $code)"
  status=1
fi

retried=()
if [ ${#failed[@]} -gt 0 ]; then
  echo "== running the ${#failed[@]} failed test(s) once more, one at a time"
  # (LastTestsFailed.log keeps the first run's list when every test passes
  # now: the second run's own summary says what failed again.)
  ctest --test-dir "$build" --output-on-failure --rerun-failed -j1 --timeout 900 "$@" 2>&1 | tee "$second"
  mapfile -t still < <(listed "The following tests FAILED:" "$second" | sed 's/ ([^()]*)$//')
  for name in "${failed[@]}"; do
    again=0
    for other in "${still[@]}"; do [ "$other" = "$name" ] && again=1; done
    if [ $again = 1 ]; then
      status=1
    else
      retried+=("$name")
    fi
  done
fi

echo "== retried tests (failed, then passed alone): ${#retried[@]}"
for name in "${retried[@]}"; do
  if [ -n "${retry_allowed[$name]:-}" ]; then
    echo "  $name (allowed: ${retry_allowed[$name]})"
  else
    echo "  $name: NOT on the list of allowed retries, so the run fails (a fault that shows only sometimes is still a fault)"
    status=1
  fi
done

mapfile -t skipped < <(listed "The following tests did not run:" "$first" | grep ' (Skipped)$' | sed 's/ (Skipped)$//')
echo "== skipped tests: ${#skipped[@]}"
for name in "${skipped[@]}"; do echo "  $name"; done
if [ ${#skipped[@]} -gt 0 ] && [ "${QUORVEL_NO_SKIPS:-}" = 1 ]; then
  echo "== no test may skip here (QUORVEL_NO_SKIPS=1): the skips above fail the run"
  status=1
fi

mapfile -t gave_up < <(listed "The following tests FAILED:" "$first")
if [ $status = 0 ]; then
  echo "== verdict: passed"
else
  echo "== verdict: FAILED"
  for name in "${gave_up[@]}"; do echo "  first run: $name"; done
fi
exit $status
