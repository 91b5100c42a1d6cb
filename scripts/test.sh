#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test through CTest
# (plus the bounded fuzz runs). Exits non-zero when anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${QUORVEL_BUILD_DIR:-$root/build}
jobs=$(nproc)
# The tests point the application at local stand-ins: test settings on.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_ALLOW_TEST_SETTINGS=ON >/dev/null
cmake --build "$build" -j"$jobs"

# A fresh HOME with its own unlocked keyring for every run: the protected
# storage tests talk to a real Secret Service, and nothing the tests write
# lands in the developer's own folders.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_CACHE_HOME="$scratch/home/.cache" XDG_CONFIG_HOME="$scratch/home/.config" \
       XDG_DATA_HOME="$scratch/home/.local/share" XDG_STATE_HOME="$scratch/home/.local/state" XDG_RUNTIME_DIR="$scratch/runtime"
export QT_QPA_PLATFORM=offscreen
dbus-run-session -- bash -c '
  printf %s quorvel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  ctest --test-dir "$1" --output-on-failure -j"$2" --timeout 600
' _ "$build" "$jobs"

# The network lab's tests remove what they set up; this lists anything left
# (namespaces, links, processes) and fails the run when something is.
bash "$root/tests/lab/lab.sh" check

bash "$root/scripts/fuzz.sh"
