#!/usr/bin/env bash
# Load comparison on loopback: the same wrk load sent straight to a mock upstream (nginx
# answering a fixed chat completion) and through quillmar in front of it. Figures are
# ratios against the direct run of the same session, so machine speed cancels out.
# Needs: wrk, nginx (apt-get install wrk nginx-light) and a release build of quillmar.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${QUILLMAR_BIN:-$root/build/release/quillmar}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

upstream_port=18401
proxy_port=18402
sed "s/@PORT@/$upstream_port/; s#@WORK@#$work#" "$here/nginx.conf.in" > "$work/nginx.conf"
mkdir -p "$work/logs"
nginx -p "$work" -c "$work/nginx.conf"

cat > "$work/quillmar.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream_url: "http://127.0.0.1:$upstream_port/v1"
logging:
  level: "warn"
routing:
  fast_local_intents: []
YAML
(cd "$work" && "$bin" -c "$work/quillmar.yaml" -l warn > "$work/quillmar.log" 2>&1) &
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$proxy_port/health" > /dev/null && break; sleep 0.1; done

run() {  # url -> requests per second and p99 latency in ms
  wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/chat.lua" "$1" |
    awk '/Requests\/sec/ {rps=$2} /^ *99%/ {p=$2} END {
      if (p ~ /us$/) {sub(/us/,"",p); p=p/1000} else if (p ~ /ms$/) {sub(/ms/,"",p)} else if (p ~ /s$/) {sub(/s/,"",p); p=p*1000}
      printf "%s %s\n", rps, p}'
}

read -r direct_rps direct_p99 < <(run "http://127.0.0.1:$upstream_port/v1/chat/completions")
read -r proxy_rps proxy_p99 < <(run "http://127.0.0.1:$proxy_port/v1/chat/completions")
printf 'non-streamed chat completion, %s connections, %s\n' "$connections" "$duration"
printf '  direct to upstream : %10.0f req/s  p99 %7.2f ms\n' "$direct_rps" "$direct_p99"
printf '  through quillmar   : %10.0f req/s  p99 %7.2f ms\n' "$proxy_rps" "$proxy_p99"
awk -v a="$proxy_rps" -v b="$direct_rps" -v c="$proxy_p99" -v d="$direct_p99" \
  'BEGIN { printf "  ratio proxy/direct: throughput %.2f, p99 latency %.2f\n", a/b, c/d }'
