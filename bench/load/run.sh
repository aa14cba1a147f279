#!/usr/bin/env bash
# Load comparison on loopback: the same wrk load sent straight to a mock upstream (nginx
# answering a fixed chat completion) and through quillmar in front of it; then streamed
# answers (a Python mock sending events a few milliseconds apart) read directly and through
# quillmar. Figures are ratios against the direct run of the same session, so machine speed
# cancels out.
# Needs: wrk, nginx (apt-get install wrk nginx-light), curl, python3 and a release build of quillmar.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${QUILLMAR_BIN:-$root/build/release/quillmar}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

upstream_port=18401
proxy_port=18402
sse_port=18403
sse_proxy_port=18404
sed "s/@PORT@/$upstream_port/; s#@WORK@#$work#" "$here/nginx.conf.in" > "$work/nginx.conf"
mkdir -p "$work/logs"
nginx -p "$work" -c "$work/nginx.conf"

start_quillmar() {  # name port upstream_port: a proxy in front of the given upstream
  cat > "$work/$1.yaml" <<YAML
server:
  bind: "127.0.0.1:$2"
  upstream_url: "http://127.0.0.1:$3/v1"
logging:
  level: "warn"
routing:
  fast_local_intents: []
YAML
  (cd "$work" && exec "$bin" -c "$work/$1.yaml" -l warn > "$work/$1.log" 2>&1) &
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$2/health" > /dev/null && return 0; sleep 0.1; done
  echo "quillmar did not answer /health on port $2; its log:" >&2
  cat "$work/$1.log" >&2
  exit 1
}

run() {  # url -> requests per second and p99 latency in ms; fails when any answer was not a success
  wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/chat.lua" "$1" > "$work/wrk.out"
  if grep -q -e 'Non-2xx' -e 'Socket errors' "$work/wrk.out"; then
    echo "wrk against $1 saw failures:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {rps=$2} /^ *99%/ {p=$2} END {
      if (p ~ /us$/) {sub(/us/,"",p); p=p/1000} else if (p ~ /ms$/) {sub(/ms/,"",p)} else if (p ~ /s$/) {sub(/s/,"",p); p=p*1000}
      printf "%s %s\n", rps, p}' "$work/wrk.out"
}

start_quillmar quillmar "$proxy_port" "$upstream_port"
read -r direct_rps direct_p99 < <(run "http://127.0.0.1:$upstream_port/v1/chat/completions")
read -r proxy_rps proxy_p99 < <(run "http://127.0.0.1:$proxy_port/v1/chat/completions")
printf 'non-streamed chat completion, %s connections, %s\n' "$connections" "$duration"
printf '  direct to upstream : %10.0f req/s  p99 %7.2f ms\n' "$direct_rps" "$direct_p99"
printf '  through quillmar   : %10.0f req/s  p99 %7.2f ms\n' "$proxy_rps" "$proxy_p99"
awk -v a="$proxy_rps" -v b="$direct_rps" -v c="$proxy_p99" -v d="$direct_p99" \
  'BEGIN { printf "  ratio proxy/direct: throughput %.2f, p99 latency %.2f\n", a/b, c/d }'

# Streaming: an upstream that sends one event every few milliseconds, read one stream at a
# time; a relay that held events back would show in the time to the first event.
sse_events="${SSE_EVENTS:-20}"
sse_interval_ms="${SSE_INTERVAL_MS:-10}"
sse_runs="${SSE_RUNS:-30}"
# "keepalive" sends all streams over one client connection; by default each has its own.
sse_connection="${SSE_CONNECTION:-new}"
python3 "$here/sse_upstream.py" "$sse_port" "$sse_events" "$sse_interval_ms" &
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$sse_port/" && break; sleep 0.1; done
start_quillmar quillmar-sse "$sse_proxy_port" "$sse_port"
read -r direct_first direct_total < <(python3 "$here/sse_client.py" "http://127.0.0.1:$sse_port/v1/chat/completions" "$sse_runs" "$sse_connection")
read -r proxy_first proxy_total < <(python3 "$here/sse_client.py" "http://127.0.0.1:$sse_proxy_port/v1/chat/completions" "$sse_runs" "$sse_connection")
printf 'streamed chat completion, %s events %s ms apart, median of %s streams, %s connection per stream\n' \
  "$sse_events" "$sse_interval_ms" "$sse_runs" "$sse_connection"
printf '  direct to upstream : first event %7.2f ms  whole stream %7.2f ms\n' "$direct_first" "$direct_total"
printf '  through quillmar   : first event %7.2f ms  whole stream %7.2f ms\n' "$proxy_first" "$proxy_total"
awk -v a="$proxy_first" -v b="$direct_first" -v c="$proxy_total" -v d="$direct_total" \
  'BEGIN { printf "  ratio proxy/direct: first event %.2f (%+.2f ms), whole stream %.3f (%+.2f ms)\n", a/b, a-b, c/d, c-d }'
