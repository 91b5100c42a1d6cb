#!/usr/bin/env bash
# Runs the service stand-in for the demo and writes the application's settings
# for it. Keeps its certificates and release key in STATE_DIR, so restarts
# keep the same CA and key.
#   demo-service.sh STATE_DIR [more stand-in options...]
# Writes:
#   STATE_DIR/settings.json  for QUORVEL_TEST_SETTINGS (service URL, gateway, CA,
#                            the release key as an extra update key)
#   STATE_DIR/updater-settings.json  for QUORVEL_UPDATER_TEST_SETTINGS (the same key)
#   STATE_DIR/release.pub    the Base64 public key for QUORVEL_UPDATE_KEY_DESKTOP_2026
#   STATE_DIR/ports.json     the stand-in's start line (ports, admin port)
# Runs in the foreground until interrupted; the stand-in stops with it.
set -euo pipefail

state=${1:?usage: demo-service.sh STATE_DIR [stand-in options...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
bin=${QUORVEL_SERVICE_STANDIN:-$here/quorvel-service-standin}
[ -x "$bin" ] || { echo "no stand-in program at $bin (set QUORVEL_SERVICE_STANDIN)" >&2; exit 2; }

mkdir -p "$state"
state=$(cd "$state" && pwd)
if [ ! -f "$state/release.key" ]; then
  "$bin" keygen "$state/release.key" > "$state/release.pub"
fi

rm -f "$state/ports.json"
"$bin" --certs "$state/certs" --release-key "$state/release.key" "$@" > "$state/ports.json" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT INT TERM

for _ in $(seq 200); do
  [ -s "$state/ports.json" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "the stand-in did not start" >&2; exit 1; }
  sleep 0.05
done

python3 - "$state" <<'EOF'
import json, sys, os
state = sys.argv[1]
with open(os.path.join(state, "ports.json")) as f:
    ports = json.loads(f.readline())
settings = {
    "serviceBaseUrl": ports["base_url"],
    "gatewayAddresses": ["127.0.0.1"],
    "gatewayPort": ports["gateway_port"],
    "gatewayServerName": ports["gateway_server_name"],
    "extraCaFile": ports["ca_file"],
    # The country detection's public endpoints, answered by the stand-in.
    "traceUrl": f"https://127.0.0.1:{ports['https_port']}/cdn-cgi/trace",
    "countryUrl": f"https://127.0.0.1:{ports['https_port']}/country",
}
# Releases the stand-in signs are trusted by the demo application and updater.
key_id = ports.get("release_key_id", "desktop-2026")
with open(os.path.join(state, "release.pub")) as f:
    public_key = f.read().strip()
if public_key:
    settings["updateKeys"] = {key_id: public_key}
    with open(os.path.join(state, "updater-settings.json"), "w") as f:
        json.dump({"keys": {key_id: public_key}}, f, indent=2)
with open(os.path.join(state, "settings.json.new"), "w") as f:
    json.dump(settings, f, indent=2)
os.replace(os.path.join(state, "settings.json.new"), os.path.join(state, "settings.json"))
print(f"service stand-in ready; admin: http://127.0.0.1:{ports['admin_port']}/admin/state", file=sys.stderr)
print(f"application settings: QUORVEL_TEST_SETTINGS={os.path.join(state, 'settings.json')}", file=sys.stderr)
EOF

wait "$pid"
