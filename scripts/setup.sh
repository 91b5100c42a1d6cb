#!/usr/bin/env bash
# Installs the Debian packages the project needs and builds the proxy core
# (scripts/build-core.sh, once per version) and the checks' Python packages
# (scripts/python-tools.sh). Quick when all are present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(tr -s ' \t' '\n' < "$here/packages.txt" | sed '/^$/d')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
bash "$here/build-core.sh" >/dev/null
bash "$here/python-tools.sh" >/dev/null
