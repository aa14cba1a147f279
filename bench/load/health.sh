#!/usr/bin/env bash
# /health throughput over HTTP/1.1 keep-alive (wrk) and h2c (h2load), side by side with
# nginx answering a fixed 200 on another loopback port in the same run, plus quillmar's
# resident memory right after start-up.
# Needs: wrk, h2load (nghttp2-client), nginx (nginx-light) and a release build of quillmar.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${QUILLMAR_BIN:-$root/build/release/quillmar}"
duration="${DURATION:-10}"
connections="${CONNECTIONS:-32}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

nginx_port=18411
proxy_port=18415
mkdir -p "$work/logs"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port http2;
    listen 127.0.0.1:$((nginx_port + 1));
    location / { default_type application/json; return 200 '{"service":"quillmar","status":"healthy","version":"0.1.0"}'; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
printf 'server:\n  bind: "127.0.0.1:%s"\nlogging:\n  level: "warn"\n' "$proxy_port" > "$work/quillmar.yaml"
(cd "$work" && exec "$bin" -c "$work/quillmar.yaml" -l warn > "$work/quillmar.log" 2>&1) &
proxy_pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$proxy_port/health" > /dev/null && break; sleep 0.1; done
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$proxy_pid/status")

h1() { wrk -t2 -c"$connections" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
h2() { h2load -t2 -c"$connections" -m10 -D"$duration" "$1" | awk '/^finished in/ {gsub(/,/,""); print $4}'; }

nginx_h1=$(h1 "http://127.0.0.1:$((nginx_port + 1))/health")
proxy_h1=$(h1 "http://127.0.0.1:$proxy_port/health")
nginx_h2=$(h2 "http://127.0.0.1:$nginx_port/health")
proxy_h2=$(h2 "http://127.0.0.1:$proxy_port/health")

printf '/health, %s connections, %ss each\n' "$connections" "$duration"
printf '  HTTP/1.1 keep-alive: nginx %10.0f req/s  quillmar %10.0f req/s  ratio %.2f\n' "$nginx_h1" "$proxy_h1" \
  "$(awk -v a="$proxy_h1" -v b="$nginx_h1" 'BEGIN {print a/b}')"
printf '  h2c (10 streams/conn): nginx %8.0f req/s  quillmar %10.0f req/s  ratio %.2f\n' "$nginx_h2" "$proxy_h2" \
  "$(awk -v a="$proxy_h2" -v b="$nginx_h2" 'BEGIN {print a/b}')"
printf '  quillmar RSS after start-up: %.1f MiB\n' "$(awk -v k="$rss_kib" 'BEGIN {print k/1024}')"
