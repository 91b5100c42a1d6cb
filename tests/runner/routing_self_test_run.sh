#!/usr/bin/env bash
# The routing self-test of the built program: started with
# QUORVEL_ROUTING_SELF_TEST=1 it checks the routing folder deployed beside it,
# writes its report and ends with exit code 0, building no window.
# A copy of the program beside a damaged rule set reports the corruption.
# usage: routing_self_test_run.sh <Quorvel> <folder of libapp>
set -u
quorvel=$1
appdir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
report="$scratch/report.json"
HOME="$scratch" QT_QPA_PLATFORM=offscreen QUORVEL_ROUTING_SELF_TEST=1 QUORVEL_ROUTING_SELF_TEST_REPORT="$report" \
  timeout 60 "$quorvel" >"$scratch/out.log" 2>&1
code=$?
if [ "$code" != 0 ]; then
  echo "FAIL: exit code $code"; cat "$scratch/out.log"; exit 1
fi
if ! grep -q '"ok":true' "$report" || ! grep -q '"source":"files"' "$report"; then
  echo "FAIL: report"; cat "$report"; exit 1
fi
echo "ok: $(cat "$report")"

# The same program beside a copy of the folder with one rule set damaged.
copy="$scratch/copy"
mkdir -p "$copy/data"
cp "$quorvel" "$copy/Quorvel"
cp -r "$(dirname "$quorvel")/data/routing" "$copy/data/routing"
victim=$(find "$copy/data/routing/geoip" -name '*.srs' | head -n 1)
printf 'x' | dd of="$victim" bs=1 seek=20 conv=notrunc 2>/dev/null
report2="$scratch/report2.json"
HOME="$scratch" QT_QPA_PLATFORM=offscreen QUORVEL_ROUTING_SELF_TEST=1 QUORVEL_ROUTING_SELF_TEST_REPORT="$report2" \
  LD_LIBRARY_PATH="$appdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" timeout 60 "$copy/Quorvel" >"$scratch/out2.log" 2>&1
if ! grep -q '"ok":false' "$report2"; then
  echo "FAIL: a damaged rule set was not reported"; cat "$report2" "$scratch/out2.log"; exit 1
fi
echo "ok: $(cat "$report2")"
