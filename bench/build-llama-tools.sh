#!/bin/sh
# Builds llama.cpp's own llama-bench, llama-server and llama-quantize from the same pinned tree
# that the project links, for side-by-side comparisons. Not part of `make build`.
# Prints the folder holding the programs.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}
bash "$root/scripts/bootstrap" >/dev/null
llama_dir=$(sed -n 's/^set(TOVRA_LLAMA_DIR "\(.*\)")$/\1/p' "$cache/paths.cmake")
tools="$llama_dir/tools-build"
if [ ! -x "$tools/bin/llama-bench" ] || [ ! -x "$tools/bin/llama-server" ] || [ ! -x "$tools/bin/llama-quantize" ]; then
  cmake -S "$llama_dir/src" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE=ON -DGGML_OPENMP=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_OPENSSL=OFF >"$tools.log" 2>&1
  cmake --build "$tools" -j "$(nproc)" --target llama-bench llama-server llama-quantize >>"$tools.log" 2>&1
fi
echo "$tools/bin"
