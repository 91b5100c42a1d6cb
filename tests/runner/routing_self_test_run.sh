#!/usr/bin/env bash
# The routing self-test of the built program: started with
# QUORVEL_ROUTING_SELF_TEST=1 it checks the routing folder deployed beside it,
# writes its report and ends with exit code 0, building no window.
# usage: routing_self_test_run.sh <Quorvel>
set -u
quorvel=$1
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
