#!/usr/bin/env bash
# Time from process start to "Startup ready in N ms" on a new data folder and
# on an existing one, and the resident memory of the idle server.
# Usage: bench/startup.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
scripts/install-deps.sh >/dev/null
scripts/build.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start_once() {  # $1: data folder; prints "<wall ms> <reported ms> <rss KB>"
  local log="$work/run.log"
  local t0 t1 pid
  : >"$log"
  t0=$(date +%s%N)
  APPDATA="$1" NO_COLOR=1 build/plivon-server --headless >"$log" 2>&1 &
  pid=$!
  until grep -q "Startup ready in" "$log"; do sleep 0.002; done
  t1=$(date +%s%N)
  sleep 0.5
  local rss
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" || true
  echo "$(( (t1 - t0) / 1000000 )) $(grep -o 'Startup ready in [0-9]*' "$log" | awk '{print $4}') $rss"
}

echo "run  folder    process-to-ready  reported  idle RSS"
for i in $(seq "$runs"); do
  rm -rf "$work/app"
  read -r wall reported rss < <(start_once "$work/app")
  printf '%3d  new       %10d ms  %5d ms  %6d KB\n' "$i" "$wall" "$reported" "$rss"
  read -r wall reported rss < <(start_once "$work/app")
  printf '%3d  existing  %10d ms  %5d ms  %6d KB\n' "$i" "$wall" "$reported" "$rss"
done
