#!/usr/bin/env bash
# The runner on a real X display: with a tray host (trayer) the tray icon
# appears, trayAvailable is true, hovering opens the traffic popup and closing
# the window hides it into the tray; without a tray host trayAvailable is
# false and closing the window quits. With the Quorvel program: a second
# start exits 0 and brings the first instance's hidden window back; the
# start-up report names a frame only once one came; on the display's
# software OpenGL the program picks the software renderer unless the user
# chose one.
#
# usage: xvfb_runner_test.sh <runner_probe> <Quorvel or ""> <out folder>
# Exit code 77 (skipped) when xvfb-run or trayer is missing.
set -u
probe=$1
quorvel=$2
out=$3

if [ "${RUNNER_XVFB_INNER:-}" != 1 ]; then
  for tool in xvfb-run trayer xwininfo xprop; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
  done
  rm -rf "$out"
  mkdir -p "$out"
  RUNNER_XVFB_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

start_tray() {
  trayer --edge top --align right --widthtype request --height 32 --transparent false >/dev/null 2>&1 &
  tray_pid=$!
  pids+=("$tray_pid")
  sleep 1
}
stop_tray() {
  kill "$tray_pid" 2>/dev/null
  wait "$tray_pid" 2>/dev/null
}

# 1. With a tray host.
start_tray
timeout 60 "$probe" "$out/with-tray" > "$out/with-tray.log" 2>"$out/with-tray.err"
code=$?
cat "$out/with-tray.log"
check "probe with tray exits 0" test "$code" = 0
check "trayAvailable is true" grep -qx 'trayAvailable=true' "$out/with-tray.log"
check "the icon is drawn again only for a new phase" grep -qx 'iconOnlyOnPhase=true' "$out/with-tray.log"
check "a notice shows as the icon's message" grep -qx 'notice=shown' "$out/with-tray.log"
check "a click on the notice hands its action back" grep -qx 'noticeClicked=payment' "$out/with-tray.log"
check "the popup opens on hover" grep -qx 'popup=visible' "$out/with-tray.log"
check "the popup closes when the cursor leaves" grep -qx 'popupHidden=true' "$out/with-tray.log"
check "closing hides into the tray" grep -qx 'closed=hidden' "$out/with-tray.log"
check "the tray quit ends through the application" grep -qx 'appQuit=received' "$out/with-tray.log"
check "screenshots were taken" test -s "$out/with-tray/popup.png" -a -s "$out/with-tray/icon.png"

# 2. With a tray host but close-to-tray off: closing quits.
timeout 60 "$probe" "$out/close-quits" --close-to-tray=0 > "$out/close-quits.log" 2>&1
check "close-to-tray off: closing quits" grep -qx 'closed=quit' "$out/close-quits.log"
stop_tray

# 3. Without a tray host.
timeout 60 "$probe" "$out/no-tray" > "$out/no-tray.log" 2>"$out/no-tray.err"
code=$?
cat "$out/no-tray.log"
check "probe without tray exits 0" test "$code" = 0
check "trayAvailable is false" grep -qx 'trayAvailable=false' "$out/no-tray.log"
check "without a tray closing quits" grep -qx 'closed=quit' "$out/no-tray.log"
check "and the loop ends" grep -qx 'ended' "$out/no-tray.log"

# The display's OpenGL, asked as the program asks it: Xvfb has Mesa's
# software rasterizer (or none).
timeout 60 "$probe" "$out/gl" --gl-renderer > "$out/gl.log" 2>&1
cat "$out/gl.log"
check "Xvfb's OpenGL is known as a software rasterizer" grep -qx 'glSoftware=true' "$out/gl.log"

# 4. Single instance with the program itself.
window_state() {  # prints the map state of the main window (titled "Quorvel", the tray icon's window is too)
  for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Quorvel"/ {print $1}'); do
    info=$(xwininfo -id "$id" 2>/dev/null)
    width=$(printf '%s\n' "$info" | sed -n 's/.*Width: //p')
    [ "${width:-0}" -ge 300 ] || continue
    printf '%s\n' "$info" | sed -n 's/.*Map State: //p'
    return
  done
}
window_opacity() {  # prints the main window's _NET_WM_WINDOW_OPACITY line
  for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Quorvel"/ {print $1}'); do
    width=$(xwininfo -id "$id" 2>/dev/null | sed -n 's/.*Width: //p')
    [ "${width:-0}" -ge 300 ] || continue
    xprop -id "$id" _NET_WM_WINDOW_OPACITY 2>/dev/null
    return
  done
}
if [ -n "$quorvel" ] && [ -x "$quorvel" ]; then
  start_tray
  QUORVEL_STARTUP_REPORT=1 "$quorvel" --background > "$out/first.log" 2>&1 &
  first=$!
  pids+=("$first")
  for _ in $(seq 1 100); do
    [ -n "$(window_state)" ] && break
    sleep 0.2
  done
  sleep 1
  first_state=$(window_state)
  echo "first instance window: ${first_state:-none}"
  check "--background with a tray starts hidden" test "$first_state" != IsViewable
  # Past the program's wait for its first frame (2 s): a hidden window drew
  # none, and the report says none.
  sleep 2
  check "the user's renderer choice is kept" grep -qx 'quorvel: renderer unchanged (chosen by QT_QUICK_BACKEND)' "$out/first.log"
  check "no frame reported while hidden" sh -c "! grep -q 'frame' '$out/first.log'"
  timeout 20 "$quorvel" > "$out/second.log" 2>&1
  code=$?
  check "a second instance exits 0" test "$code" = 0
  raised=no
  for _ in $(seq 1 50); do
    [ "$(window_state)" = IsViewable ] && { raised=yes; break; }
    sleep 0.2
  done
  check "the second start brings the first window forward" test "$raised" = yes
  # Shown transparent until its first frame, then opaque (Qt drops the
  # opacity property of an opaque window).
  opaque=no
  for _ in $(seq 1 50); do
    window_opacity | grep -q 'not found\|4294967295' && { opaque=yes; break; }
    sleep 0.2
  done
  check "the window turns opaque after its first frame" test "$opaque" = yes
  usable=no
  for _ in $(seq 1 50); do
    grep -qx 'quorvel: first usable frame' "$out/first.log" && { usable=yes; break; }
    sleep 0.2
  done
  check "the first usable frame is reported once shown" test "$usable" = yes
  check "the start-up frame whose wait ended is never reported" sh -c "! grep -qx 'quorvel: first frame' '$out/first.log'"
  check "the first instance still runs" kill -0 "$first"
  import -window root "$out/single-instance.png" 2>/dev/null || true
  kill "$first" 2>/dev/null
  wait "$first" 2>/dev/null
  stop_tray

  # 5. Without a choice of the user's, on the display's software OpenGL: the
  # software renderer, and the home screen drawn.
  env -u QT_QUICK_BACKEND QUORVEL_STARTUP_REPORT=1 "$quorvel" > "$out/auto.log" 2>&1 &
  auto=$!
  pids+=("$auto")
  for _ in $(seq 1 100); do
    grep -q 'first usable frame' "$out/auto.log" && break
    sleep 0.2
  done
  cat "$out/auto.log"
  check "software OpenGL: the software renderer" grep -q '^quorvel: renderer software (' "$out/auto.log"
  check "and the home screen is drawn" grep -qx 'quorvel: first usable frame' "$out/auto.log"
  check "the start-up frame came first" sh -c "grep -n frame '$out/auto.log' | head -1 | grep -q ':quorvel: first frame$'"
  kill "$auto" 2>/dev/null
  wait "$auto" 2>/dev/null
else
  echo "note: Quorvel not built; single-instance check skipped"
fi

echo "failures: $failures"
[ "$failures" = 0 ]
