#!/bin/sh
# Runs the AT-SPI walk of the screens (atspi_walk.py) under Xvfb in a D-Bus
# session of its own, where the accessibility bus starts on demand.
# Usage: atspi_walk.sh PROBE. Exits 77 (skipped) without Xvfb, pyatspi
# (python3-pyatspi) or the accessibility bus (at-spi2-core).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
probe=$1
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
# The system's Python, where python3-pyatspi installs (another python3 may
# come first on the PATH).
python=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import pyatspi' 2>/dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || { echo "skipped: python3-pyatspi is not installed"; exit 77; }
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [ -x "$candidate" ] && launcher=$candidate
done
[ -n "$launcher" ] || { echo "skipped: at-spi2-core is not installed"; exit 77; }
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
# Qt 6.4's accessibility bridge leaves the attached Accessible objects it
# made for the window's items alive at exit (every frame inside libQt6Qml and
# the bridge); the screens' own leaks are checked by the screen tests, which
# run without the bridge.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
# The accessibility bus and its registry, started inside the session.
exec xvfb-run -a -s "-screen 0 1280x2200x24" dbus-run-session -- sh -c '
  "$1" --launch-immediately &
  launcher=$!
  "$4" "$2" "$3"
  status=$?
  kill "$launcher" 2>/dev/null || true
  exit $status
' _ "$launcher" "$here/atspi_walk.py" "$probe" "$python"
