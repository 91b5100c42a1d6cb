#!/usr/bin/env bash
# The runner on a StatusNotifierItem tray host, the kind KDE Plasma, GNOME
# with the AppIndicator extension and most current desktops use: there is no
# hover, so a click (Activate) and the menu's traffic item open the popup.
# A private session bus with a StatusNotifierWatcher and a standalone SNI
# tray, on Xvfb.
#
# usage: sni_runner_test.sh <runner_probe> <out folder>
# Exit code 77 (skipped) when a tool is missing.
set -u
probe=$1
out=$2

if [ "${RUNNER_SNI_INNER:-}" != 1 ]; then
  for tool in xvfb-run dbus-run-session status-notifier-watcher gtk-sni-tray-standalone; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
  done
  rm -rf "$out"
  mkdir -p "$out"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 700 "$work"
  mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
  unset DBUS_SESSION_BUS_ADDRESS
  RUNNER_SNI_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$@"
  exit $?
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

status-notifier-watcher >"$out/watcher.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
gtk-sni-tray-standalone --top >"$out/tray.log" 2>&1 &
pids+=($!)
sleep 1

timeout 60 "$probe" "$out/sni" --sni > "$out/sni.log" 2>"$out/sni.err"
code=$?
cat "$out/sni.log"
check "probe exits 0" test "$code" = 0
check "trayAvailable is true" grep -qx 'trayAvailable=true' "$out/sni.log"
check "the icon is drawn again only for a new phase" grep -qx 'iconOnlyOnPhase=true' "$out/sni.log"
check "no hover on this host" grep -qx 'hover=none' "$out/sni.log"
check "the item is registered with the watcher" grep -qx 'sniRegistered=true' "$out/sni.log"
check "Activate opens the popup" grep -qx 'sniActivate=popup-visible' "$out/sni.log"
check "the popup lies within the work area" grep -qx 'popupInWorkArea=true' "$out/sni.log"
check "the popup stays without hover" grep -qx 'popupStays=true' "$out/sni.log"
check "Activate again closes it" grep -qx 'sniActivateAgain=hidden' "$out/sni.log"
check "the tooltip carries the rates" grep -qx 'tooltipRates=true' "$out/sni.log"
check "the menu's traffic item opens it" grep -qx 'trafficItem=popup-visible' "$out/sni.log"
check "closing hides into the tray" grep -qx 'closed=hidden' "$out/sni.log"
check "screenshots were taken" test -s "$out/sni/popup.png" -a -s "$out/sni/root-sni.png"

echo "failures: $failures"
[ "$failures" = 0 ]
