#!/usr/bin/env bash
# Builds the proxy core (sing-box) from its Go module into a cache folder
# outside the source tree, once per version; prints the core's path.
#   bash scripts/build-core.sh            build when missing, print the path
#   bash scripts/build-core.sh --path     print the path only
# The version is pinned in scripts/core-version. QUORVEL_CORE_CACHE moves the
# cache (default: $XDG_CACHE_HOME/quorvel-core, else ~/.cache/quorvel-core).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=$(tr -d ' \t\r\n' < "$here/core-version")
cache=${QUORVEL_CORE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-core}
dest="$cache/$version"
core="$dest/sing-box"
if [ "${1:-}" = "--path" ]; then echo "$core"; exit 0; fi
if [ -x "$core" ] && [ -f "$dest/SOURCE" ] && [ -f "$dest/LICENSE" ] && "$core" version 2>/dev/null | head -n 1 | grep -qx "sing-box version $version"; then
  echo "$core"
  exit 0
fi
go=$(command -v go || true)
[ -n "$go" ] || { [ -x /usr/local/go/bin/go ] && go=/usr/local/go/bin/go; }
if [ -z "$go" ]; then
  echo "Go is needed to build the proxy core; install Go 1.24 or newer (https://go.dev/dl) and run this again." >&2
  exit 1
fi
echo "building the proxy core $version (first time only)…" >&2
started=$(date +%s)
mkdir -p "$dest"
tmp=$(mktemp -d "$dest/.build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tags=with_gvisor,with_quic,with_wireguard,with_utls,with_clash_api,badlinkname,tfogo_checklinkname0
ldflags="-X github.com/sagernet/sing-box/constant.Version=$version -X internal/godebug.defaultGODEBUG=multipathtcp=0 -checklinkname=0 -s -w -buildid="
GOTOOLCHAIN=local GOBIN="$tmp" GOFLAGS="-trimpath -buildvcs=false" \
  "$go" install -tags "$tags" -ldflags "$ldflags" "github.com/sagernet/sing-box/cmd/sing-box@v$version" >&2
# The licence travels with the binary (GPL-3.0-or-later); the module cache holds it.
modcache=$(GOTOOLCHAIN=local "$go" env GOMODCACHE)
cp "$modcache/github.com/sagernet/sing-box@v$version/LICENSE" "$tmp/LICENSE"
chmod 0644 "$tmp/LICENSE"
printf 'sing-box %s: the proxy core, built unmodified from the Go module\ngithub.com/sagernet/sing-box (command ./cmd/sing-box), version v%s,\nwith the tags %s.\nIts source is that module and version. Licence: GPL-3.0-or-later\n(LICENSE.sing-box; the full licence text is LICENSE).\n' \
  "$version" "$version" "$tags" > "$tmp/SOURCE"
mv -f "$tmp/LICENSE" "$dest/LICENSE"
mv -f "$tmp/SOURCE" "$dest/SOURCE"
mv -f "$tmp/sing-box" "$core"
echo "proxy core $version built in $(( $(date +%s) - started )) s: $core" >&2
echo "$core"
