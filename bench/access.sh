#!/usr/bin/env bash
# Latency of an authenticated request (token check + permission check) next
# to /health, with 64 keep-alive connections.
# Usage: bench/access.sh [duration-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
scripts/install-deps.sh >/dev/null
scripts/build.sh >/dev/null
work=$(mktemp -d)
cleanup() { kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

cpus=$(nproc); half=$(( cpus / 2 > 0 ? cpus / 2 : 1 ))
serve_cpus="0-$((half - 1))"; load_cpus="$half-$((cpus - 1))"; [ "$cpus" -ge 2 ] || load_cpus="0"
APPDATA="$work" NO_COLOR=1 taskset -c "$serve_cpus" build/plivon-server --headless >"$work/server.log" 2>&1 &
server_pid=$!
until curl -sf http://127.0.0.1:9388/health >/dev/null; do sleep 0.05; done

# A token signed with this installation's secret (an owner: no permission
# is missing, so the whole check runs and passes).
token=$(python3 - "$work/com.drosket.plivon.server/plivon.db" <<'PY'
import base64, hashlib, hmac, json, sqlite3, sys, time
secret = sqlite3.connect(sys.argv[1]).execute("SELECT value FROM cloud_sync_state WHERE key='jwt_secret'").fetchone()[0]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
now = int(time.time())
claims = {"sub": "u", "org_id": "o", "business_id": "b", "outlet_id": None, "role": "owner",
          "exp": now + 86400, "iat": now, "device_id": None, "permissions": []}
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}, separators=(",", ":")).encode())
body = b64(json.dumps(claims, separators=(",", ":")).encode())
sig = b64(hmac.new(secret.encode(), head + b"." + body, hashlib.sha256).digest())
print((head + b"." + body + b"." + sig).decode())
PY
)
run_wrk() { taskset -c "$load_cpus" wrk -t"$half" -c64 -d"${duration}s" --latency "$@"; }
report() {
  printf '%-28s %10s req/s   p50 %8s   p99 %8s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$2")" \
    "$(awk '$1=="50%" {print $2}' <<<"$2")" "$(awk '$1=="99%" {print $2}' <<<"$2")"
}
report "GET /health" "$(run_wrk http://127.0.0.1:9388/health)"
report "GET /api/v1/permissions/catalog" "$(run_wrk -H "Authorization: Bearer $token" http://127.0.0.1:9388/api/v1/permissions/catalog)"
