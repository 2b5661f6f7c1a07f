#!/usr/bin/env bash
# Throughput and latency of GET /health on the server, next to the minimal
# Beast responder of the same stack, with 64 keep-alive connections.
# Usage: bench/http.sh [duration-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
scripts/install-deps.sh >/dev/null
scripts/build.sh >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing"; exit 1; }

work=$(mktemp -d)
cleanup() { kill "${server_pid:-}" "${ceiling_pid:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# Half the CPUs serve, the other half drive the load, so the load generator
# does not steal time from the server it measures.
cpus=$(nproc)
half=$(( cpus / 2 > 0 ? cpus / 2 : 1 ))
serve_cpus="0-$((half - 1))"
load_cpus="$half-$((cpus - 1))"
[ "$cpus" -ge 2 ] || load_cpus="0"
APPDATA="$work" NO_COLOR=1 taskset -c "$serve_cpus" build/plivon-server --headless >"$work/server.log" 2>&1 &
server_pid=$!
taskset -c "$serve_cpus" build/bench_http_ceiling 9389 "$half" >"$work/ceiling.log" 2>&1 &
ceiling_pid=$!
for _ in $(seq 50); do
  curl -sf http://127.0.0.1:9388/health >/dev/null && curl -sf http://127.0.0.1:9389/health >/dev/null && break
  sleep 0.1
done

run_wrk() { taskset -c "$load_cpus" wrk -t"$half" -c64 -d"${duration}s" --latency "$1"; }
report() {
  local name=$1 out=$2
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-10s %12s req/s   p50 %8s   p99 %8s\n' "$name" "$rps" "$p50" "$p99"
  echo "$rps"
}

server_out=$(run_wrk http://127.0.0.1:9388/health)
ceiling_out=$(run_wrk http://127.0.0.1:9389/health)
server_rps=$(report server "$server_out" | tail -1)
report server "$server_out" | head -1
ceiling_rps=$(report ceiling "$ceiling_out" | tail -1)
report ceiling "$ceiling_out" | head -1
awk -v a="$server_rps" -v b="$ceiling_rps" 'BEGIN { printf "ratio      %.1f%% of the ceiling\n", 100 * a / b }'
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status")
echo "server resident memory after the run: $((rss_kb / 1024)) MiB"
