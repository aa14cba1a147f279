#!/usr/bin/env bash
# Adds seeds to the committed corpora from what the end-to-end tests exchange: the request
# bodies clients send and the proxy forwards, the upstreams' event streams (local and remote),
# and the configurations the tests start the proxy with. Only captured inputs that reach code
# the corpus does not reach yet are kept (libFuzzer's -merge=1), so the corpora stay small.
#   capture_corpus.sh [RELEASE_BUILD_DIR] [FUZZ_BUILD_DIR]   (defaults: build/release build/fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
release=$(cd "${1:-$root/build/release}" && pwd)
fuzz=$(cd "${2:-$root/build/fuzz}" && pwd)
captured=$(mktemp -d)
trap 'rm -rf "$captured"' EXIT

(cd "$release" && QUILLMAR_CORPUS_CAPTURE="$captured" ctest -R '^e2e\.' -j2 >/dev/null) ||
  echo "some end-to-end tests failed; merging what they exchanged all the same" >&2

# The tap target's input starts with a flags byte and four seed bytes (sse_tap_fuzz.cpp).
mkdir -p "$captured/sse_tap_input"
for f in "$captured"/sse_tap/*; do
  { printf '\x00\x01\x00\x00\x00'; cat "$f"; } > "$captured/sse_tap_input/$(basename "$f")"
done

# With the input size limits of run.sh: longer inputs would be cut when the targets run.
merge() {
  local name=$1 from=$2 max_len=$3
  [ -d "$from" ] || return 0
  "$fuzz/tests/fuzz/fuzz_$name" -merge=1 -max_len="$max_len" "$root/tests/fuzz/corpus/$name" "$from" 2>&1 |
    grep -E '^MERGE-OUTER: [0-9]+ new files' || true
}
merge chat_request "$captured/chat_request" 16384
merge sse_tap "$captured/sse_tap_input" 8192
merge config "$captured/config" 4096
