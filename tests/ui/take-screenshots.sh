#!/bin/sh
# Takes the screenshots of the pages (English, Russian, Arabic; connected and
# disconnected; the narrow layout, the subscription dialog, the system-and-tray
# panel with and without a tray, the tray's traffic popup) under Xvfb and
# stores them in tests/ui/screenshots/. A build with the account folders and
# the stand-ins adds the account page (signed out, code step, order awaiting
# payment, paid), the account summary and the phone-configuration dialog in
# English and Arabic; their QR codes are read back with zbarimg when it is
# installed.
# Usage: tests/ui/take-screenshots.sh [build folder]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
program=$build/tests/ui/quorvel_ui_screenshots
out=$here/screenshots
if [ ! -x "$program" ]; then
  echo "build the target quorvel_ui_screenshots first ($program is missing)" >&2
  exit 1
fi
runtime=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$runtime" "$home"' EXIT
chmod 700 "$runtime"
mkdir -p "$out"
rm -f "$out"/*.png
XDG_RUNTIME_DIR=$runtime HOME=$home XDG_CACHE_HOME=$home/.cache QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x2400x24" "$program" "$out"
# Keep the stored pictures small.
if command -v mogrify >/dev/null 2>&1; then
  mogrify -strip -colors 256 "$out"/*.png
fi
if command -v zbarimg >/dev/null 2>&1; then
  for picture in "$out"/account-payment-*.png "$out"/account-phone-*.png; do
    [ -e "$picture" ] || continue
    if ! zbarimg -q --raw "$picture" >/dev/null; then
      echo "no readable QR code in $picture" >&2
      exit 1
    fi
  done
fi
ls -l "$out"
