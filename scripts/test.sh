#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through CTest in that build
# (the network lab and the Windows syntax check among them; a retried or,
# in CI, a skipped test fails the run: scripts/run-tests.sh), then fuzzes
# every target from its kept corpus. Exits non-zero when anything fails;
# prints the time of each step.
#
# The sanitizer build (build-san: RelWithDebInfo at -O1 with line tables,
# the options of scripts/sanitizer-env.sh at run time) is the one build of
# the tests: any memory error, undefined behaviour or leak ends its test.
# The benchmarks are compiled there too, so that they keep building; their
# figures come from a Release build (README, Benchmarks).
#
# QUORVEL_RELEASE_TESTS=1 builds and runs the suite in the Release build
# (build) instead: quicker, for local runs, without the sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/configure.sh"
jobs=$(nproc)
steps=()
step() { steps+=("$(printf '%-32s %4d s' "$1" "$2")"); echo "== $1: $2 s"; }
report() { echo "== times"; printf '  %s\n' "${steps[@]}"; }
trap report EXIT

t=$SECONDS
bash "$root/scripts/setup.sh"
step "setup (packages, proxy core)" $((SECONDS - t))

t=$SECONDS
# The tests point the application at local stand-ins: test settings on.
if [ "${QUORVEL_RELEASE_TESTS:-0}" = 1 ]; then
  sanitize=false
  build=${QUORVEL_BUILD_DIR:-$root/build}
  quorvel_configure "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_ALLOW_TEST_SETTINGS=ON >/dev/null
  cmake --build "$build" -j"$jobs"
  step "release build" $((SECONDS - t))
else
  sanitize=true
  build=${QUORVEL_SANITIZE_BUILD_DIR:-$root/build-san}
  quorvel_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON \
    -DQUORVEL_ALLOW_TEST_SETTINGS=ON -DQUORVEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$jobs"
  step "sanitizer build" $((SECONDS - t))
fi

# scripts/run-tests.sh runs the suite and judges it: a test that passes only
# on its second run fails the run unless it is on that script's short list,
# and in CI (CI=true) no test may skip: CI runs as root with the real core,
# so the lab, the real-core tests and the package update test must run
# (QUORVEL_NO_SKIPS=1 makes them fail where they would skip).
if [ "${CI:-}" = true ]; then export QUORVEL_NO_SKIPS=1; fi
#
# A fresh HOME with its own unlocked keyring for every run: the protected
# storage tests talk to a real Secret Service, and nothing the tests write
# lands in the developer's own folders.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; report' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_CACHE_HOME="$scratch/home/.cache" XDG_CONFIG_HOME="$scratch/home/.config" \
       XDG_DATA_HOME="$scratch/home/.local/share" XDG_STATE_HOME="$scratch/home/.local/state" XDG_RUNTIME_DIR="$scratch/runtime"
export QT_QPA_PLATFORM=offscreen
if $sanitize; then
  # shellcheck source=sanitizer-env.sh
  . "$root/scripts/sanitizer-env.sh"
fi
t=$SECONDS
status=0
dbus-run-session -- bash -c '
  printf %s quorvel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  bash "$3/scripts/run-tests.sh" "$1" "$2"
' _ "$build" "$jobs" "$root" || status=$?
if $sanitize; then step "test suite (sanitizers)" $((SECONDS - t)); else step "test suite (release)" $((SECONDS - t)); fi

# The network lab's tests remove what they set up; this lists anything left
# (namespaces, links, processes) and fails the run when something is.
t=$SECONDS
bash "$root/tests/lab/lab.sh" check || status=$?
step "lab leftovers check" $((SECONDS - t))

t=$SECONDS
bash "$root/scripts/fuzz.sh" || status=$?
step "fuzzing (kept corpora)" $((SECONDS - t))
exit "$status"
