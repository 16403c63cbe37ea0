#!/bin/sh
# Builds llama.cpp's own llama-bench, llama-server and llama-quantize from the same pinned tree
# that the project links, for side-by-side comparisons. Not part of `make build`.
# Prints the folder holding the programs.
#
# The options are those scripts/bootstrap builds the linked libraries with (release, native,
# no OpenMP, position-independent, AMX off), so that ggml's kernels are compiled alike in both;
# bench/common.sh's llama_flags shows the compile commands of both builds side by side.
# A tools folder configured with other options is built again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}
bash "$root/scripts/bootstrap" >/dev/null
llama_dir=$(sed -n 's/^set(TOVRA_LLAMA_DIR "\(.*\)")$/\1/p' "$cache/paths.cmake")
cflags=$(sed -n 's/^set(TOVRA_LLAMA_CFLAGS "\(.*\)")$/\1/p' "$cache/paths.cmake")
tools="$llama_dir/tools-build"
# One build at a time: the benchmarks of several checkouts share the folder.
exec 9>"$tools.lock"
flock 9
options="-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DGGML_NATIVE=ON -DGGML_OPENMP=OFF -DGGML_METAL=OFF -DGGML_CUDA=OFF -DGGML_VULKAN=OFF
  -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON
  -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_SUBPROCESS=OFF -DLLAMA_LLGUIDANCE=OFF
  flags: $cflags"
if [ "$(cat "$tools/options" 2>/dev/null)" != "$options" ] || [ ! -x "$tools/bin/llama-bench" ] ||
  [ ! -x "$tools/bin/llama-server" ] || [ ! -x "$tools/bin/llama-quantize" ]; then
  rm -rf "$tools"
  # shellcheck disable=SC2086 # the options are words
  cmake -S "$llama_dir/src" -B "$tools" -G Ninja $(echo "$options" | grep -v '^ *flags:') \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" >"$tools.log" 2>&1 ||
    { tail -30 "$tools.log" >&2; exit 1; }
  cmake --build "$tools" -j "${JOBS:-4}" --target llama-bench llama-server llama-quantize >>"$tools.log" 2>&1 ||
    { tail -30 "$tools.log" >&2; exit 1; }
  echo "$options" >"$tools/options"
fi
echo "$tools/bin"
