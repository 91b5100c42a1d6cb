# Sourced by the other scripts (which set $root): quorvel_configure DIR ARGS...
# configures the project into the build folder DIR.
#
# A new folder gets Ninja. With Makefiles, Qt 6.4 extracts the QML module's
# C++ types in a target that runs on every build and rewrites its output, so
# every build recompiled the 28 QML cache objects and relinked the
# application even when nothing had changed; Ninja's dependency files let a
# build (and a configure) that changes nothing do nothing. A folder that
# exists keeps the generator it was made with.
quorvel_configure() {
  local build=$1
  shift
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  cmake -S "$root" -B "$build" "${generator[@]}" "$@"
}
