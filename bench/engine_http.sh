#!/usr/bin/env bash
# Requests per second and latency of a small JSON answer over keep-alive connections, from wrk
# on loopback against the engine (GET /api/ping; GET /api/admin-status where ping is not served).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs bench >/dev/null
./scripts/build.sh bench ravlen_bench_engine >/dev/null
secs="${RAVLEN_BENCH_SECONDS:-10}"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# Every API request carries the engine's access token, fixed here through RAVLEN_TOKEN.
export RAVLEN_TOKEN="bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
auth="Authorization: Bearer $RAVLEN_TOKEN"
home="$(mktemp -d)"  # the engine keeps its token file there
HOME="$home" build/bin/ravlen_bench_engine "$port" >/dev/null &
engine=$!
trap 'kill $engine 2>/dev/null || true; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$port/api/admin-status" && break; sleep 0.05; done
path=/api/ping
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$port$path")" = 200 ] || path=/api/admin-status
echo "GET $path, keep-alive, ${secs}s per run (wrk and the engine share the machine's cores)"
for conns in 1 10 50; do
  threads=2; [ "$conns" -lt 2 ] && threads=1
  out="$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "$auth" "http://127.0.0.1:$port$path")"
  rps="$(sed -n 's/^Requests\/sec: *//p' <<<"$out")"
  avg="$(awk '/^ +Latency/ {print $2; exit}' <<<"$out")"
  p50="$(awk '/^ +50%/ {print $2}' <<<"$out")"
  p99="$(awk '/^ +99%/ {print $2}' <<<"$out")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" || true)"
  rss="$(awk '/VmHWM/ {printf "%.1f MiB", $2/1024}' "/proc/$engine/status")"
  echo "connections=$conns requests_per_s=$rps latency_avg=$avg p50=$p50 p99=$p99 engine_rss_peak=$rss ${errors}"
done
