#!/usr/bin/env bash
# Streamed chat completions through a relay, on loopback, against a mock (`sse_load pacer`) that
# sends its events on a fixed schedule and stamps each with when it was due and when it was
# written; `sse_load probe` reads the streams and measures. sse_load (bench/load/sse_load.cpp, the
# bench target `sse_load`) is used in both phases: it speaks and reports exactly as the asyncio
# sse_pacer.py / sse_probe.py, which stay as the reference, but costs little enough that ten
# thousand streams leave the direct path a few ms late instead of a second (figures taken before
# it, with the Python tools, carry their overhead: ~0.4 ms more to the first event, one at a time).
#  1. One stream at a time (SEQ_STREAMS of them, CHUNKS events INTERVAL_MS apart): time to the
#     first event and gaps between events, directly, through nginx (proxy_buffering off) and
#     through quillmar; added = through a proxy minus direct.
#  2. Many slow streams at once (each count in CONCURRENT: SLOW_CHUNKS events SLOW_INTERVAL_MS
#     apart, opened at RAMP per second): directly, then through quillmar; quillmar's resident
#     memory (VmRSS) idle and at its peak, and how late events arrived against the schedule.
# Needs: nginx (nginx-light), curl, python3, a release quillmar and sse_load from the same build
# (cmake --build <dir> --target quillmar sse_load).
# Env: QUILLMAR_BIN, SSE_LOAD (default: bench/sse_load next to the quillmar binary), SEQ_STREAMS,
#      CHUNKS, INTERVAL_MS, CONCURRENT, SLOW_CHUNKS, SLOW_INTERVAL_MS, RAMP, KEEP (directory to
#      keep the raw JSON results and logs in).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${QUILLMAR_BIN:-$root/build/release/quillmar}"
sse_load="${SSE_LOAD:-$(dirname "$bin")/bench/sse_load}"
if [[ ! -x "$sse_load" ]]; then
  echo "sse_load not found at $sse_load: build it (cmake --build <dir> --target sse_load) or set SSE_LOAD" >&2
  exit 1
fi
seq_streams="${SEQ_STREAMS:-50}"
chunks="${CHUNKS:-64}"
interval_ms="${INTERVAL_MS:-20}"
concurrent="${CONCURRENT:-100 1000 9900}"
slow_chunks="${SLOW_CHUNKS:-60}"
slow_interval_ms="${SLOW_INTERVAL_MS:-1000}"
ramp="${RAMP:-1000}"
# The interpreter itself, not a version manager's shim that costs half a second per start.
py="$(python3 -c 'import sys; print(sys.executable)')"
work="$(mktemp -d)"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  nginx -p "$work/proxy" -c "$work/proxy/nginx.conf" -s stop 2>/dev/null || true
  if [[ -n "${KEEP:-}" ]]; then mkdir -p "$KEEP" && cp "$work"/*.json "$work"/*.log "$KEEP"/ 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# Each slow stream holds a socket in the client, two in quillmar and one in the mock, so the
# hard limit of open files caps what quillmar can hold at about half of it (10,000 streams need
# more than 20,000 descriptors). Raising the hard limit needs CAP_SYS_RESOURCE.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"

mock_port=18431
nginx_port=18432
quillmar_port=18433
slow_mock_port=18434
slow_quillmar_port=18435

wait_port() {  # port: until something accepts connections on it
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on port $1" >&2; exit 1
}

start_quillmar() {  # name port upstream_port; sets quillmar_pid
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
  quillmar_pid=$!
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$2/health" > /dev/null && return 0; sleep 0.1; done
  echo "quillmar did not answer /health on port $2; its log:" >&2; cat "$work/$1.log" >&2; exit 1
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system time, in clock ticks

field() {  # json_file dotted.path -> value
  "$py" -c 'import json,sys; v=json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."): v=v[k]
print(v)' "$1" "$2"
}

probe() {  # name url args... -> writes $work/name.json; fails when any stream failed
  "$sse_load" probe "$2" "${@:3}" > "$work/$1.json"
  if [[ "$(field "$work/$1.json" failed)" != 0 ]]; then
    echo "streams failed in run $1:" >&2; cat "$work/$1.json" >&2; return 1
  fi
}

# 1. One stream at a time.
"$sse_load" pacer "$mock_port" "$chunks" "$interval_ms" 2> "$work/mock.log" &
mkdir -p "$work/proxy/logs"
sed "s/@PORT@/$nginx_port/; s/@UPSTREAM_PORT@/$mock_port/; s/@BUFFERING@/off/; s#@WORK@#$work/proxy#" \
  "$here/nginx-proxy.conf.in" > "$work/proxy/nginx.conf"
nginx -p "$work/proxy" -c "$work/proxy/nginx.conf"
wait_port "$mock_port"
start_quillmar quillmar "$quillmar_port" "$mock_port"
for t in direct nginx quillmar; do
  case $t in direct) port=$mock_port ;; nginx) port=$nginx_port ;; quillmar) port=$quillmar_port ;; esac
  probe "seq-$t" "http://127.0.0.1:$port/v1/chat/completions" --streams "$seq_streams" --warmup 2
done
printf 'One stream at a time: %s streams of %s events %s ms apart, a new connection per stream\n' \
  "$seq_streams" "$chunks" "$interval_ms"
printf '  %-9s | %21s | %21s | %21s\n' "" "time to first event" "gap between events" "added vs direct"
printf '  %-9s | %10s %10s | %10s %10s | %10s %10s\n' target p50 p99 p50 p99 "ttft p99" "gap p99"
for t in direct nginx quillmar; do
  f="$work/seq-$t.json"; d="$work/seq-direct.json"
  awk -v t="$t" -v a="$(field "$f" ttft.p50)" -v b="$(field "$f" ttft.p99)" -v c="$(field "$f" gap.p50)" \
      -v e="$(field "$f" gap.p99)" -v db="$(field "$d" ttft.p99)" -v de="$(field "$d" gap.p99)" \
      -v da="$(field "$d" ttft.p50)" -v dc="$(field "$d" gap.p50)" \
    'BEGIN { printf "  %-9s | %10.3f %10.3f | %10.3f %10.3f | %+10.3f %+10.3f   (p50: ttft %+.3f, gap %+.3f)\n",
             t, a, b, c, e, b - db, e - de, a - da, c - dc }'
done
kill "$quillmar_pid"; wait "$quillmar_pid" 2>/dev/null || true

# 2. Many slow streams at once, directly and through quillmar.
"$sse_load" pacer "$slow_mock_port" "$slow_chunks" "$slow_interval_ms" 2> "$work/slow-mock.log" &
wait_port "$slow_mock_port"
start_quillmar quillmar-slow "$slow_quillmar_port" "$slow_mock_port"
idle_kb=$(rss_kb "$quillmar_pid")
printf '\nConcurrent slow streams: %s events %s ms apart each, opened at %s per second; open-file limit %s;\n  quillmar idle VmRSS %s KiB\n' \
  "$slow_chunks" "$slow_interval_ms" "$ramp" "$(ulimit -n)" "$idle_kb"
printf '  %6s %-9s | %5s %6s | %26s | %26s | %s\n' streams target ok "peak" "late vs schedule p50/p99/max" \
  "mock write -> read p50/p99/max" "quillmar VmRSS peak / after, CPU"
for n in $concurrent; do
  for t in direct quillmar; do
    port=$([[ $t == direct ]] && echo "$slow_mock_port" || echo "$slow_quillmar_port")
    peak_kb=""
    if [[ $t == quillmar ]]; then
      (peak=0; while kill -0 "$quillmar_pid" 2>/dev/null; do
         v=$(rss_kb "$quillmar_pid" 2>/dev/null || echo 0); (( v > peak )) && peak=$v && echo "$peak" > "$work/rss-peak"
         sleep 0.5; done) &
      sampler=$!
      cpu_before=$(cpu_ticks "$quillmar_pid")
    fi
    probe "slow-$n-$t" "http://127.0.0.1:$port/v1/chat/completions" \
      --streams "$n" --concurrency "$n" --ramp "$ramp" --timeout 60 --warmup 0 || true
    if [[ $t == quillmar ]]; then
      kill "$sampler"; wait "$sampler" 2>/dev/null || true
      # CPU time per event relayed (content events plus the usage event and [DONE]).
      peak_kb="$(cat "$work/rss-peak") / $(rss_kb "$quillmar_pid") KiB, $(awk -v t=$(( $(cpu_ticks "$quillmar_pid") - cpu_before )) \
        -v hz="$(getconf CLK_TCK)" -v ev=$(( n * (slow_chunks + 2) )) 'BEGIN { printf "%.1f s = %.0f us/event incl. setup", t / hz, t / hz / ev * 1e6 }')"
    fi
    f="$work/slow-$n-$t.json"
    printf '  %6s %-9s | %5s %6s | %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f | %s\n' "$n" "$t" \
      "$(field "$f" ok)" "$(field "$f" peak_open)" "$(field "$f" late.p50)" "$(field "$f" late.p99)" \
      "$(field "$f" late.max)" "$(field "$f" transit.p50)" "$(field "$f" transit.p99)" "$(field "$f" transit.max)" "$peak_kb"
    [[ "$(field "$f" failed)" == 0 ]] || echo "    failures: $(field "$f" errors)"
  done
done
printf '\n(ms; late = arrival minus the time the mock had the event due; mock write -> read = arrival minus\n'
printf ' the time the mock wrote it; peak = streams open at once as the client saw them)\n'
