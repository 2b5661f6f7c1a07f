#!/usr/bin/env bash
# Time from process start to "Startup ready in N ms" on a new data folder and
# on an existing one, and what the idle server holds: its resident memory
# (goal: under 40 MB) and the shared libraries it has mapped, with whether
# the image library is among them (it is loaded on the first picture only).
# Usage: bench/startup.sh [runs]; BUILD_DIR=build-release bench/startup.sh
# measures another build tree (built beforehand) instead of building build/;
# the server listens on 127.0.0.1:${BENCH_PORT:-19388}.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
build_dir="${BUILD_DIR:-build}"
if [ -z "${BUILD_DIR:-}" ]; then
  scripts/install-deps.sh >/dev/null
  scripts/build.sh >/dev/null
fi
[ -x "$build_dir/plivon-server" ] || { echo "$build_dir/plivon-server is not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
goal_kb=$((40 * 1024))

start_once() {  # $1: data folder; prints "<wall ms> <reported ms> <rss KB> <libraries> <image library>"
  local log="$work/run.log"
  local t0 t1 pid
  : >"$log"
  t0=$(date +%s%N)
  APPDATA="$1" NO_COLOR=1 PLIVON_LISTEN="127.0.0.1:${BENCH_PORT:-19388}" "$build_dir/plivon-server" --headless >"$log" 2>&1 &
  pid=$!
  until grep -q "Startup ready in" "$log"; do
    kill -0 "$pid" 2>/dev/null || { echo "the server ended before it was ready:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  sleep 0.5
  local rss libs vips
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l)
  vips=$(grep -q libvips "/proc/$pid/maps" && echo mapped || echo no)
  kill -TERM "$pid"; wait "$pid" || true
  echo "$(( (t1 - t0) / 1000000 )) $(grep -o 'Startup ready in [0-9]*' "$log" | awk '{print $4}') $rss $libs $vips"
}

echo "run  folder    process-to-ready  reported  idle RSS (of the 40 MB goal)  libraries  image library"
for i in $(seq "$runs"); do
  for folder in new existing; do
    [ "$folder" = new ] && rm -rf "$work/app"
    read -r wall reported rss libs vips < <(start_once "$work/app")
    printf '%3d  %-8s  %10d ms  %5d ms  %6d KB (%.2fx)            %5d      %s\n' "$i" "$folder" "$wall" "$reported" \
      "$rss" "$(awk -v r="$rss" -v g="$goal_kb" 'BEGIN {print r / g}')" "$libs" "$vips"
  done
done
