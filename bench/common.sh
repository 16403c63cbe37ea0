# Sourced by the bench/*.sh scripts: sets root, build (the first argument,
# default build/) and tmp (removed on exit), and offers build_target.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# build_target NAME: builds one target of the build tree, quietly unless it fails.
build_target() {
  if ! cmake --build "$build" --target "$1" >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    exit 1
  fi
}
