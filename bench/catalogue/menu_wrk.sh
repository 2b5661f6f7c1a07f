#!/usr/bin/env bash
# A room of tills asking for the menu at once: wrk against GET /api/v1/items
# on a catalogue of 2,000 items (two variants and two add-ons each, every
# tenth counted), with the server on 4 cores and wrk on 4 others.
#
#   bench/catalogue/menu_wrk.sh [build-dir, default build-release] [seconds, default 10]
#
# Prints, for each run, requests/s, p50, p99 and the failures wrk saw (socket
# errors, timeouts, answers that were not 2xx or 304), beside GET /health of
# the same run (the raw figure), and one "RESULT" line per run for scripts
# (bench/catalogue/menu_wrk_compare.sh): tier, connections, requests/s, p50
# and p99 in ms, socket errors, answers not 2xx or 3xx. The 304 runs at 1, 16
# and 64 connections. Besides the menu: the
# availability list's 304 and the category list (a route that reads the
# database on every request), at 64 connections. Targets: the 304 at 64
# connections >= 25,000 requests/s with p99 < 10 ms, the gzip reply >= 10,000
# with p99 < 20 ms; the plain reply at 256 connections without a failure.
# That last one is the script's check: wrk counts a reply that takes longer
# than its own default of 2 s as a timeout there (10 s in the other runs), so
# every one of the 256 tills must get its menu within a few times its share
# of the time; any timeout, other socket error or answer that is not 2xx or
# 3xx at 256 connections makes the script end with status 1 after printing.
#
# SERVE_CPUS and LOAD_CPUS (taskset lists, default 0-3 and 4-7) and PORT
# (default 19388) move it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-release}"
duration="${2:-10}"
command -v wrk >/dev/null || { echo "wrk is missing"; exit 1; }
[ -x "$build/plivon-server" ] || { echo "no $build/plivon-server (cmake -B $build -DCMAKE_BUILD_TYPE=Release)"; exit 1; }

cpus=$(nproc)
[ "$cpus" -ge 8 ] || { echo "needs 8 CPUs (4 for the server, 4 for wrk)"; exit 1; }
serve_cpus="${SERVE_CPUS:-0-3}"
load_cpus="${LOAD_CPUS:-4-7}"
port="${PORT:-19388}"

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

start_server() {
  APPDATA="$work" NO_COLOR=1 PLIVON_LISTEN="127.0.0.1:$port" taskset -c "$serve_cpus" "$build/plivon-server" \
    --headless >>"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 400); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null && return 0
    sleep 0.05
  done
  echo "the server did not answer"; tail "$work/server.log"; exit 1
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# A first start makes the database and this installation's secret; the
# catalogue is written while the server is stopped (it is the only writer of
# its database while it runs), and the second start serves it.
start_server
stop_server
db=$(find "$work" -name plivon.db | head -1)
[ -n "$db" ] || { echo "the server made no database"; cat "$work/server.log"; exit 1; }

# The catalogue (its triggers raise the versions as for any writer), and an
# owner's token signed with this installation's secret.
token=$(python3 - "$db" <<'PY'
import base64, hashlib, hmac, json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=30)
c = db.cursor()
c.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')")
c.execute("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-1', 'org-1', 'B', 'cafe')")
c.execute("INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')")
c.execute("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'All')")
for i in range(2000):
    item = f"item-{i:04}"
    c.execute("INSERT INTO items (id, business_id, category_id, name, description, base_price, barcode, item_code, "
              "display_order) VALUES (?, 'biz-1', 'cat-1', ?, ?, ?, ?, ?, ?)",
              (item, f"Item {i}", f"House special number {i}, made fresh to order", 10.0 + i, f"P{i + 1:06}",
               f"SKU-{i}", i))
    for k in range(2):
        c.execute("INSERT INTO item_variants (id, business_id, item_id, name, price_modifier) "
                  "VALUES (?, 'biz-1', ?, ?, ?)", (f"{item}-v{k}", item, "Regular" if k == 0 else "Large", 5.0 * k))
        c.execute("INSERT INTO item_addons (id, business_id, item_id, name, price) VALUES (?, 'biz-1', ?, ?, 15)",
                  (f"{item}-a{k}", item, "Cheese" if k == 0 else "Sauce"))
    if i % 10 == 0:
        c.execute("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
                  "VALUES (?, 'biz-1', 'out-1', ?, 25, '2025-03-01T08:00:00Z')", ("lvl-" + item, item))
db.commit()
secret = c.execute("SELECT value FROM cloud_sync_state WHERE key='jwt_secret'").fetchone()[0]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
now = int(time.time())
claims = {"sub": "u-1", "org_id": "org-1", "business_id": "biz-1", "outlet_id": "out-1", "role": "owner",
          "exp": now + 86400, "iat": now, "device_id": None, "permissions": []}
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}, separators=(",", ":")).encode())
body = b64(json.dumps(claims, separators=(",", ":")).encode())
sig = b64(hmac.new(secret.encode(), head + b"." + body, hashlib.sha256).digest())
print((head + b"." + body + b"." + sig).decode())
PY
)
start_server

api="http://127.0.0.1:$port/api/v1"
url="$api/items"
auth="Authorization: Bearer $token"
tag_of() { curl -s -D - -o /dev/null -H "$auth" "$@" | awk -F': ' 'tolower($1)=="etag" {gsub("\r",""); print $2}'; }
plain_tag=$(tag_of "$url")
gzip_tag=$(tag_of -H "Accept-Encoding: gzip" "$url")
stock_tag=$(tag_of "$api/items/availability")
[ -n "$plain_tag" ] && [ -n "$gzip_tag" ] && [ -n "$stock_tag" ] || { echo "no tag"; tail "$work/server.log"; exit 1; }
plain_bytes=$(curl -s -H "$auth" "$url" | wc -c)
gzip_bytes=$(curl -s -H "$auth" -H "Accept-Encoding: gzip" "$url" | wc -c)
echo "menu: 2000 items, plain reply $plain_bytes bytes, gzip $gzip_bytes bytes; server on CPUs $serve_cpus, wrk on $load_cpus, ${duration} s a run"

# wrk's latency ("812.00us", "3.41ms", "1.20s") in ms.
to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000; printf "%.3f", v }'; }

# run NAME TIER CONNECTIONS [wrk arguments...]; wrk_timeout is wrk's --timeout.
wrk_timeout=10s
run() {
  local name=$1 tier=$2 connections=$3
  shift 3
  local out
  local threads=$((connections < 4 ? connections : 4))
  out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout "$wrk_timeout" --latency "$@")
  local rps p50 p99 errors non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {print $3 $4 $5 $6 $7 $8 $9 $10}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx/ {print $5}' <<<"$out")
  printf '  %-34s %4d conns %10s req/s  p50 %8s  p99 %8s  socket errors %s  non-2xx/3xx %s\n' "$name" "$connections" \
    "$rps" "$p50" "$p99" "${errors:-none}" "${non2xx:-0}"
  echo "RESULT $tier $connections $rps $(to_ms "$p50") $(to_ms "$p99") ${errors:-none} ${non2xx:-0}"
  echo "$rps" >"$work/last_rps"
  # What failed: timeouts, other socket errors, answers not 2xx or 3xx.
  awk '/Socket errors/ {gsub(",", ""); print $10 + 0, $4 + $6 + $8}' <<<"$out" >"$work/last_failures"
  [ -s "$work/last_failures" ] || echo "0 0" >"$work/last_failures"
  echo "${non2xx:-0}" >>"$work/last_failures"
}

run "GET /health (raw)" health 64 "http://127.0.0.1:$port/health"
raw=$(cat "$work/last_rps")
run "GET /items 304 (If-None-Match)" menu-304 1 -H "$auth" -H "If-None-Match: $plain_tag" "$url"
run "GET /items 304 (If-None-Match)" menu-304 16 -H "$auth" -H "If-None-Match: $plain_tag" "$url"
run "GET /items 304 (If-None-Match)" menu-304 64 -H "$auth" -H "If-None-Match: $plain_tag" "$url"
r304=$(cat "$work/last_rps")
run "GET /items gzip 304" menu-gzip-304 64 -H "$auth" -H "Accept-Encoding: gzip" -H "If-None-Match: $gzip_tag" "$url"
run "GET /items gzip" menu-gzip 64 -H "$auth" -H "Accept-Encoding: gzip" "$url"
rgz=$(cat "$work/last_rps")
run "GET /items/availability 304" stock-304 64 -H "$auth" -H "If-None-Match: $stock_tag" "$api/items/availability"
run "GET /categories" categories 64 -H "$auth" "$api/categories"
run "GET /items plain" menu-plain 64 -H "$auth" "$url"
wrk_timeout=2s
run "GET /items plain" menu-plain 256 -H "$auth" "$url"
wrk_timeout=10s
read -r timeouts socket_errors < <(head -1 "$work/last_failures")
not_ok=$(tail -1 "$work/last_failures")
awk -v a="$r304" -v b="$rgz" -v r="$raw" \
  'BEGIN { printf "  ratios to GET /health: 304 %.2f, gzip %.2f\n", a / r, b / r }'
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status")
echo "  server resident memory after the runs: $((rss_kb / 1024)) MiB"
if [ "$timeouts" -eq 0 ] && [ "$socket_errors" -eq 0 ] && [ "$not_ok" -eq 0 ]; then
  echo "  check: the plain reply at 256 connections, every reply within 2 s: passed"
else
  echo "  check: the plain reply at 256 connections: $timeouts timeouts (over 2 s), $socket_errors other socket errors," \
    "$not_ok answers not 2xx or 3xx: FAILED"
  exit 1
fi
