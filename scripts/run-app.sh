#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
#   bash scripts/run-app.sh          demo: the app wired to the local service stand-in and the
#                                    real proxy core (built by setup)
#   bash scripts/run-app.sh --real   the app with its built-in service addresses and the core
#                                    named by QUORVEL_CORE (default: the one setup built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${QUORVEL_BUILD_DIR:-$root/build}
. "$root/scripts/configure.sh"
# The demo points the application at local stand-ins: test settings on.
quorvel_configure "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_ALLOW_TEST_SETTINGS=ON >/dev/null
mode=demo
if [ "${1:-}" = "--real" ]; then mode=real; shift; fi

if [ "$mode" = real ]; then
  cmake --build "$build" -j"$(nproc)" --target Quorvel quorvel-updater
  export QUORVEL_CORE="${QUORVEL_CORE:-$(bash "$root/scripts/build-core.sh" --path)}"
  exec "$build/src/runner/Quorvel" "$@"
fi

cmake --build "$build" -j"$(nproc)" --target Quorvel quorvel-updater quorvel-service-standin
state=${QUORVEL_DEMO_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-demo}
mkdir -p "$state"
rm -f "$state/settings.json"
QUORVEL_SERVICE_STANDIN="$build/tools/service/quorvel-service-standin" \
  bash "$root/tools/service/demo-service.sh" "$state" > "$state/service.log" 2>&1 &
service=$!
trap 'kill -TERM "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 200); do
  [ -s "$state/settings.json" ] && break
  kill -0 "$service" 2>/dev/null || { cat "$state/service.log"; exit 1; }
  sleep 0.1
done
cat <<INFO
Quorvel demo: the service stand-in runs locally (log: $state/service.log).
Sign in with any e-mail address; the code the service "sends" shows up here:
INFO
# The sign-in codes, as the service sends them (tail ends with this script).
tail -n +1 -F --pid=$$ "$state/service.log" 2>/dev/null |
  sed -n -u 's/^\[service\] sign-in code for \(.*\): \([0-9]*\)$/  sign-in code for \1: \2/p' &
export QUORVEL_TEST_SETTINGS="$state/settings.json"
[ -f "$state/updater-settings.json" ] && export QUORVEL_UPDATER_TEST_SETTINGS="$state/updater-settings.json"
export QUORVEL_CORE="$(bash "$root/scripts/build-core.sh" --path)"
if [ "$(id -u)" -ne 0 ]; then
  # The build folder is a folder installation: the user owns its helper and
  # core, which root never runs. The first connect offers to copy both,
  # owned by root, into /usr/local/lib/quorvel/<version> (pkexec).
  echo "Connecting creates a network adapter: the first time, the system asks to install the VPN service (pkexec)."
fi
export QUORVEL_CORE_CA_FILE="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["extraCaFile"])' "$state/settings.json")"
"$build/src/runner/Quorvel" "$@"
