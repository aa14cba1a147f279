#!/usr/bin/env bash
# Latency a relay adds to non-streamed chat completions, on loopback. One mock upstream (nginx
# answering a fixed chat completion from a constant, so it never limits) is reached three ways in
# the same run: directly, through nginx as a plain reverse proxy (kept-alive HTTP/1.1 upstream),
# and through quillmar. For each request body size it measures
#   - concurrency 1: wrk -t1 -c1, p50 / p99 latency;
#   - a fixed rate: h2load --h1 --rps (each connection on its own timer, the connections
#     started spread over the period), p50 / p99 from its per-request log, and the rate reached;
#   - throughput: wrk with CONNECTIONS connections, requests per second;
# and prints the added latency (through a proxy minus direct) and the throughput ratio
# quillmar / nginx. Machine speed cancels out of those; absolute times do not mean much.
# Needs: wrk, h2load (nghttp2-client), nginx (nginx-light), curl, python3, a release quillmar.
# Env: QUILLMAR_BIN, DURATION (s, per measurement), RATE (req/s), RATE_CLIENTS, SIZES,
#      CONNECTIONS, THREADS, KEEP (directory to keep the raw tool outputs in).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${QUILLMAR_BIN:-$root/build/release/quillmar}"
duration="${DURATION:-10}"
rate="${RATE:-2000}"
rate_clients="${RATE_CLIENTS:-50}"
sizes="${SIZES:-2k 200k}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
# The interpreter itself, not a version manager's shim that costs half a second per start.
py="$(python3 -c 'import sys; print(sys.executable)')"
work="$(mktemp -d)"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  for d in mock proxy; do nginx -p "$work/$d" -c "$work/$d/nginx.conf" -s stop 2>/dev/null || true; done
  if [[ -n "${KEEP:-}" ]]; then mkdir -p "$KEEP" && cp "$work"/*.out "$work"/*.log "$KEEP"/ 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ulimit -n 65536 2>/dev/null || true

if (( rate % rate_clients )); then echo "RATE must be a multiple of RATE_CLIENTS" >&2; exit 2; fi
mock_port=18421
nginx_port=18422
quillmar_port=18423
mkdir -p "$work/mock/logs" "$work/proxy/logs"
sed "s/@PORT@/$mock_port/; s#@WORK@#$work/mock#" "$here/nginx.conf.in" > "$work/mock/nginx.conf"
sed "s/@PORT@/$nginx_port/; s/@UPSTREAM_PORT@/$mock_port/; s/@BUFFERING@/on/; s#@WORK@#$work/proxy#" \
  "$here/nginx-proxy.conf.in" > "$work/proxy/nginx.conf"
nginx -p "$work/mock" -c "$work/mock/nginx.conf"
nginx -p "$work/proxy" -c "$work/proxy/nginx.conf"

cat > "$work/quillmar.yaml" <<YAML
server:
  bind: "127.0.0.1:$quillmar_port"
  upstream_url: "http://127.0.0.1:$mock_port/v1"
logging:
  level: "warn"
routing:
  fast_local_intents: []
YAML
(cd "$work" && exec "$bin" -c "$work/quillmar.yaml" -l warn > "$work/quillmar.log" 2>&1) &
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$quillmar_port/health" > /dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$quillmar_port/health" > /dev/null || { echo "quillmar did not start:" >&2; cat "$work/quillmar.log" >&2; exit 1; }

declare -A url=(
  [direct]="http://127.0.0.1:$mock_port/v1/chat/completions"
  [nginx]="http://127.0.0.1:$nginx_port/v1/chat/completions"
  [quillmar]="http://127.0.0.1:$quillmar_port/v1/chat/completions"
)
targets=(direct nginx quillmar)

# wrk output -> "p50_ms p99_ms req_per_s"; fails on any error so a broken proxy cannot look fast.
wrk_run() {  # name url connections threads
  BODY_FILE="$work/body.json" wrk -t"$4" -c"$3" -d"${duration}s" --latency -s "$here/body.lua" "$2" > "$work/$1.out"
  if grep -q -e 'Non-2xx' -e 'Socket errors' "$work/$1.out"; then
    echo "wrk against $2 saw failures:" >&2; cat "$work/$1.out" >&2; exit 1
  fi
  awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
       /^ *50%/ {p50 = ms($2)} /^ *99%/ {p99 = ms($2)} /Requests\/sec/ {rps = $2}
       END {printf "%.3f %.3f %.0f\n", p50, p99, rps}' "$work/$1.out"
}

# h2load at a fixed rate -> "p50_ms p99_ms reached_req_per_s". Each connection sends on its own
# timer from the moment it connects; connections are opened rate/1000 per millisecond so that
# their timers are spread over the period instead of all firing in the same millisecond (with
# -D they would, and every target would see bursts of RATE_CLIENTS requests). The first second
# is left out as warm-up.
rate_run() {  # name url
  h2load --h1 -t1 -c"$rate_clients" --rps=$((rate / rate_clients)) -n $((rate * (duration + 1))) \
    -r $(( rate / 1000 > 0 ? rate / 1000 : 1 )) --rate-period=1ms \
    -d "$work/body.json" -H 'content-type: application/json' --log-file="$work/$1.log" "$2" > "$work/$1.out"
  "$py" - "$work/$1.log" "$1" <<'PY'
import sys
rows = [line.split("\t") for line in open(sys.argv[1])]
bad = sum(1 for r in rows if r[1] != "200")
if bad:
    sys.exit(f"h2load run {sys.argv[2]}: {bad} of {len(rows)} requests failed")
first = min(int(r[0]) for r in rows) + 1_000_000
kept = [r for r in rows if int(r[0]) >= first]
lat = sorted(int(r[2]) / 1000 for r in kept)
span = (max(int(r[0]) for r in kept) - first) / 1e6
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print(f"{pick(0.5):.3f} {pick(0.99):.3f} {len(kept) / span:.0f}")
PY
}

printf 'Non-streamed chat completion: direct / nginx reverse proxy / quillmar, %ss per measurement\n' "$duration"
for size in $sizes; do
  "$py" "$here/make_chat_body.py" "$size" > "$work/body.json"
  bytes=$(wc -c < "$work/body.json")
  for t in "${targets[@]}"; do  # every path must answer the mock's completion before it is timed
    curl -sf -H 'content-type: application/json' --data-binary @"$work/body.json" "${url[$t]}" | grep -q '"chat.completion"' \
      || { echo "$t did not relay the completion for a $bytes-byte body" >&2; exit 1; }
  done
  declare -A c1=() fr=() tp=()
  for t in "${targets[@]}"; do c1[$t]="$(wrk_run "c1-$size-$t" "${url[$t]}" 1 1)"; done
  for t in "${targets[@]}"; do fr[$t]="$(rate_run "rate-$size-$t" "${url[$t]}")"; done
  for t in "${targets[@]}"; do tp[$t]="$(wrk_run "tp-$size-$t" "${url[$t]}" "$connections" "$threads")"; done
  printf '\nrequest body %s bytes\n' "$bytes"
  printf '  %-9s | concurrency 1 (wrk -c1)      | %s req/s (h2load --h1 -c%s)           | throughput (wrk -c%s)\n' \
    "" "$rate" "$rate_clients" "$connections"
  printf '  %-9s | %7s %7s %7s %7s | %7s %7s %7s %7s %7s | %8s\n' target p50 p99 +p50 +p99 p50 p99 +p50 +p99 reached req/s
  read -r dp50 dp99 _ <<< "${c1[direct]}"
  read -r rp50 rp99 _ <<< "${fr[direct]}"
  for t in "${targets[@]}"; do
    read -r a b _ <<< "${c1[$t]}"
    read -r c d reached <<< "${fr[$t]}"
    read -r _ _ rps <<< "${tp[$t]}"
    awk -v t="$t" -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v r="$reached" -v rps="$rps" \
        -v dp50="$dp50" -v dp99="$dp99" -v rp50="$rp50" -v rp99="$rp99" \
      'BEGIN { printf "  %-9s | %7.3f %7.3f %+7.3f %+7.3f | %7.3f %7.3f %+7.3f %+7.3f %7d | %8d\n",
               t, a, b, a - dp50, b - dp99, c, d, c - rp50, d - rp99, r, rps }'
  done
  read -r _ _ n_rps <<< "${tp[nginx]}"
  read -r _ _ q_rps <<< "${tp[quillmar]}"
  read -r _ _ d_rps <<< "${tp[direct]}"
  awk -v q="$q_rps" -v n="$n_rps" -v d="$d_rps" \
    'BEGIN { printf "  throughput ratio quillmar/nginx %.2f, quillmar/direct %.2f, nginx/direct %.2f\n", q / n, q / d, n / d }'
done
printf '\n(ms; +p50 / +p99: minus the direct figure of the same column; "reached": requests per second h2load achieved)\n'
