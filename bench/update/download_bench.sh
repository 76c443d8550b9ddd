#!/bin/sh
# Download benchmark of the release channel: the client's check-and-download
# (manifest, streamed download with SHA-256 on the same pass, fsync) against
# curl doing the same work from the same local HTTPS server in the same run:
# fetch, SHA-256, flush to disk. Wall time and peak memory (/usr/bin/time -v)
# of each; the figure is their ratio.
#
#   bench/update/download_bench.sh [path/to/orbelund-tool] [size in MiB] [rounds]
#
# The server is Python's standard HTTPS file server in its own process, so the
# figures are those of the client processes alone.
set -eu
TOOL=${1:-build/update/apps/orbelund-tool/orbelund-tool}
MIB=${2:-200}
ROUNDS=${3:-3}
TOOL=$(readlink -f "$TOOL")
WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
cd "$WORK"
mkdir -p www/rel dl

# Test CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout srv.key -out srv.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf -out srv.pem 2>/dev/null

head -c $((MIB * 1024 * 1024)) /dev/urandom > www/rel/pkg.zip

cat > serve.py <<'PY'
import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory="www")
handler.func.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain("srv.pem", "srv.key")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
PY
/usr/bin/python3 serve.py > port.txt &
SERVER_PID=$!
for _ in $(seq 50); do [ -s port.txt ] && break; sleep 0.1; done
PORT=$(cat port.txt)
ORIGIN="https://127.0.0.1:$PORT"

"$TOOL" release keygen --private k.pem --public k.pub > /dev/null
"$TOOL" release manifest --package www/rel/pkg.zip --version 9.0.0 --os macos --arch amd64 \
  --url "$ORIGIN/rel/pkg.zip" --min-version 1.0.0 --key k.pem --out www/rel/m-macos-amd64.json

measure() {  # label, command...: prints "label seconds maxrss_kib"
  label=$1; shift
  /usr/bin/time -v "$@" > out.txt 2> time.txt || { cat out.txt time.txt >&2; exit 1; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  echo "$label $wall $rss"
}

: > results.txt
for r in $(seq "$ROUNDS"); do
  rm -f dl/* dl/.orbelund-* curl.out
  measure client "$TOOL" release check --manifest-url "$ORIGIN/rel/m-{os}-{arch}.json" --os macos --arch amd64 \
    --current 1.0.0 --public-key k.pub --ca ca.pem --release-host none.invalid --download "$WORK/dl" >> results.txt
  # The same work as the client done in steps: fetch, hash, flush to disk.
  rm -f curl.out
  measure curlv sh -c "curl -sS --fail --cacert ca.pem -o curl.out '$ORIGIN/rel/pkg.zip' && openssl dgst -sha256 curl.out > /dev/null && sync curl.out" >> results.txt
done

echo "package: $MIB MiB, rounds: $ROUNDS (wall seconds, peak RSS KiB)"
cat results.txt
median() { grep "^$1 " results.txt | sort -k2 -n | awk '{ v[NR] = $2 } END { print v[int((NR + 1) / 2)] }'; }
peak() { grep "^$1 " results.txt | sort -k3 -n | tail -1 | awk '{ printf "%.1f", $3 / 1024 }'; }
C=$(median client); V=$(median curlv)
echo "client median ${C}s ($(echo "$MIB / $C" | bc -l | cut -c1-6) MiB/s), peak RSS $(peak client) MiB"
echo "curl+sha256+fsync median ${V}s ($(echo "$MIB / $V" | bc -l | cut -c1-6) MiB/s), peak RSS $(peak curlv) MiB"
echo "client/(curl+sha256+fsync) time ratio: $(echo "$C / $V" | bc -l | cut -c1-5)"
