#!/bin/sh
# Time to install a model file from a local HTTPS server with
# `tovra local-models install` (streamed, hashed while it arrives, flushed
# and renamed into place), side by side with two references fetching the
# same file from the same server and flushing it too:
#   (a) `curl -o FILE`, `sync FILE`, then `sha256sum FILE` (one pass after
#       the other), and
#   (b) `curl URL | tee FILE | sha256sum`, then `sync FILE` (the three
#       overlapped: the least one pass over the bytes can cost),
# and their ratios. coreutils' sha256sum hashes in software (no SHA
# instructions) and is what caps (b) on most machines, so (c) is (b) with
# `openssl dgst -sha256`, the hasher the install uses. `curl -o /dev/null`
# alone shows what the server and TLS can deliver, so that no side is
# capped by the server.
# Uses the test-only build, whose download host, CA and catalog come from
# the environment.
#
# Every side starts from a synced file system (untimed): dirty pages of the
# side before would otherwise be written back, and paid for, by whichever
# side flushes next.
#
# Interleaved rounds, one run of every side per round; prints the minimum
# and median of each side and their ratios.
#
#   bench/model_install.sh [BUILD_DIR]     (default: build)
#   SIZE_MIB=1024 (file size), ROUNDS=3
set -eu
default_rounds=3
. "$(dirname "$0")/common.sh"
size_mib=${SIZE_MIB:-1024}

build_target tovra-test-build
exe="$build/tests/tovra-test-build"

# A throw-away CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=bench-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 1 \
  -extfile "$tmp/ext" -out "$tmp/server.pem" 2>/dev/null

# The file, where the model host would serve it.
rev=0123456789abcdef0123456789abcdef01234567
mkdir -p "$tmp/www/bench/model/resolve/$rev"
file="$tmp/www/bench/model/resolve/$rev/bench.gguf"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
digest=$(sha256sum "$file" | cut -d' ' -f1)
bytes=$(stat -c %s "$file")
printf '{"models":[{"id":"bench","name":"Bench","disable_thinking":false,"architecture":"llama","file":"bench.gguf","repository":"bench/model","revision":"%s","size":%s,"sha256":"%s"}]}\n' \
  "$rev" "$bytes" "$digest" >"$tmp/catalog.json"

"$python" - "$tmp/www" "$tmp/server.pem" "$tmp/server.key" "$tmp/port" <<'PY' &
import functools, http.server, ssl, sys
root, cert, key, port_file = sys.argv[1:5]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$tmp"' EXIT
while [ ! -s "$tmp/port" ]; do sleep 0.1; done
port=$(cat "$tmp/port")
url="https://127.0.0.1:$port/bench/model/resolve/$rev/bench.gguf"

mkdir -p "$tmp/home" "$tmp/data"
export HOME="$tmp/home" TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$tmp/models" \
  TOVRA_TEST_DOWNLOAD_HOST="127.0.0.1:$port" TOVRA_TEST_CA_FILE="$tmp/ca.pem" \
  TOVRA_TEST_LOCAL_CATALOG="$tmp/catalog.json"

run_ours() {
  rm -rf "$tmp/models"
  sync
  start=$(now)
  "$exe" local-models install bench >/dev/null
  echo "$(now) - $start" | bc >>"$tmp/ours.s"
  cmp -s "$file" "$tmp/models/bench.gguf" || { echo "the installed file differs" >&2; exit 1; }
}
run_ref() {
  rm -f "$tmp/curl.out"
  sync
  start=$(now)
  curl -sS --fail --cacert "$tmp/ca.pem" -o "$tmp/curl.out" "$url"
  sync "$tmp/curl.out"
  sum=$(sha256sum "$tmp/curl.out" | cut -d' ' -f1)
  echo "$(now) - $start" | bc >>"$tmp/ref.s"
  [ "$sum" = "$digest" ] || { echo "curl fetched a different file" >&2; exit 1; }
}
# tee_into HASHER SAMPLES: one run of `curl | tee FILE | HASHER` and `sync
# FILE`, its seconds appended to SAMPLES.
tee_into() {
  rm -f "$tmp/tee.out"
  sync
  start=$(now)
  sum=$(curl -sS --fail --cacert "$tmp/ca.pem" "$url" | tee "$tmp/tee.out" | $1 | cut -d' ' -f1)
  sync "$tmp/tee.out"
  echo "$(now) - $start" | bc >>"$2"
  [ "$sum" = "$digest" ] || { echo "curl | tee | $1 fetched a different file" >&2; exit 1; }
}
run_pipe() { tee_into sha256sum "$tmp/pipe.s"; }
run_pipe_openssl() { tee_into "openssl dgst -sha256 -r" "$tmp/pipe_openssl.s"; }
run_curl() {
  sync
  start=$(now)
  curl -sS --fail --cacert "$tmp/ca.pem" -o /dev/null "$url"
  echo "$(now) - $start" | bc >>"$tmp/curl.s"
}
interleave run_ours run_ref run_pipe run_pipe_openssl run_curl

echo "install of $size_mib MiB over HTTPS"
compare "tovra local-models install vs curl -o + sync + sha256sum" tovra "$tmp/ours.s" reference "$tmp/ref.s"
compare "tovra local-models install vs curl | tee | sha256sum + sync" tovra "$tmp/ours.s" pipeline "$tmp/pipe.s"
compare "tovra local-models install vs curl | tee | openssl dgst -sha256 + sync" tovra "$tmp/ours.s" \
  "openssl pipeline" "$tmp/pipe_openssl.s"
compare "the server's pace: curl -o /dev/null vs the install" "curl alone" "$tmp/curl.s" tovra "$tmp/ours.s" \
  --rate "$size_mib" MiB/s
compare "the server's pace: curl -o /dev/null vs curl | tee | sha256sum + sync" "curl alone" "$tmp/curl.s" \
  pipeline "$tmp/pipe.s" --rate "$size_mib" MiB/s
