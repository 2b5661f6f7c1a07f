#!/usr/bin/env bash
# Two builds side by side on the same machine: bench/catalogue/menu_wrk.sh
# run for each in turn, `rounds` times (A B A B ...), so that the load other
# work puts on the machine falls on both alike. Prints every run, then per
# tier the median requests/s and p99 of each build and the ratios B / A.
#
#   bench/catalogue/menu_wrk_compare.sh BUILD_A BUILD_B [seconds, default 8] [rounds, default 3]
#
# A Release tree of another checkout (a scratch worktree of main, say) serves
# as BUILD_A: git worktree add --detach .scratch/main-tree main && cmake -S
# .scratch/main-tree -B .scratch/main-tree/build-release -G Ninja
# -DCMAKE_BUILD_TYPE=Release && cmake --build .scratch/main-tree/build-release
# --target plivon-server (and git worktree remove .scratch/main-tree after).
# Both builds' servers are driven by this checkout's
# menu_wrk.sh, so they meet the same catalogue and the same tiers.
set -euo pipefail
cd "$(dirname "$0")/../.."
a="${1:?build A}"
b="${2:?build B}"
duration="${3:-8}"
rounds="${4:-3}"
results=$(mktemp)
trap 'rm -f "$results"' EXIT

for round in $(seq "$rounds"); do
  for side in A B; do
    build=$a
    [ "$side" = B ] && build=$b
    echo "== round $round, $side ($build)"
    # A run whose check fails (a timeout at 256 connections) says so and is
    # counted like the others.
    { bench/catalogue/menu_wrk.sh "$build" "$duration" || true; } | tee /dev/stderr |
      awk -v s="$side" '$1=="RESULT" {print s, $0}' >>"$results"
  done
done 2>&1 | grep -v '^RESULT'

# The median of each tier's runs per build, and B's over A's.
python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    side, _, tier, conns, rps, p50, p99, errors, non2xx = line.split()
    runs.setdefault((tier, conns), {}).setdefault(side, []).append((float(rps), float(p99), errors, non2xx))
print(f"{'tier':<16}{'conns':>6}{'A req/s':>12}{'B req/s':>12}{'B/A':>7}{'A p99 ms':>10}{'B p99 ms':>10}{'B/A':>7}  failures A / B")
for (tier, conns), sides in runs.items():
    if "A" not in sides or "B" not in sides:
        continue
    med = lambda side, i: statistics.median(r[i] for r in sides[side])
    fails = lambda side: ",".join(sorted({f"{r[2]}/{r[3]}" for r in sides[side]}))
    ra, rb, pa, pb = med("A", 0), med("B", 0), med("A", 1), med("B", 1)
    print(f"{tier:<16}{conns:>6}{ra:>12.0f}{rb:>12.0f}{rb / ra:>7.2f}{pa:>10.2f}{pb:>10.2f}{pb / pa if pa else 0:>7.2f}  "
          f"{fails('A')} / {fails('B')}")
PY
