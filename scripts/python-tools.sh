#!/usr/bin/env bash
# Installs the Python packages of the checks (scripts/python-tools.txt) into
# a virtual environment outside the source tree, beside the proxy core's
# cache; prints its python. Quick when they are present.
#   QUORVEL_TOOLS_CACHE moves it (default: $XDG_CACHE_HOME/quorvel-tools,
#   else ~/.cache/quorvel-tools); CMake looks there too (QUORVEL_TOOLS_PYTHON).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${QUORVEL_TOOLS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-tools}
venv="$cache/python"
requirements="$here/python-tools.txt"
stamp="$venv/.requirements"
if [ -x "$venv/bin/python3" ] && [ -f "$stamp" ] && cmp -s "$requirements" "$stamp"; then
  echo "$venv/bin/python3"
  exit 0
fi
mkdir -p "$cache"
python3 -m venv "$venv" >&2
"$venv/bin/python3" -m pip install --quiet --disable-pip-version-check -r "$requirements" >&2
cp "$requirements" "$stamp"
echo "$venv/bin/python3"
