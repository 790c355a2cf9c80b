#!/usr/bin/env bash
# run.sh BINDIR SECONDS: runs every fuzzer in BINDIR on a scratch copy of its seed corpus for
# SECONDS each. Exits non-zero when a fuzzer finds a crash, leak, timeout or sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bindir=${1:?usage: run.sh BINDIR SECONDS}
seconds=${2:?usage: run.sh BINDIR SECONDS}
fuzzers=(unmarshal_fuzzer stanza_fuzzer appstate_fuzzer host_line_fuzzer history_fuzzer notification_fuzzer)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One fuzzer per core at a time: each still gets its full SECONDS, the stage takes a fraction of the
# wall time.
jobs=${FUZZ_JOBS:-$(nproc)}
fuzz_one() {
  local f=$1 rc=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bindir/$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$f/artifacts/" "$work/$f/corpus" >"$work/$f/log" 2>&1 || rc=$?
  echo "$rc" >"$work/$f/status"
}

for f in "${fuzzers[@]}"; do
  if [ ! -x "$bindir/$f" ]; then
    echo "fuzz: $bindir/$f is missing (build the 'fuzzers' target)" >&2
    exit 2
  fi
  mkdir -p "$work/$f/corpus" "$work/$f/artifacts"
  if [ -d "$here/corpus/$f" ]; then cp -r "$here/corpus/$f/." "$work/$f/corpus/"; fi
done
for f in "${fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $f for ${seconds}s"
  fuzz_one "$f" &
done
wait

status=0
for f in "${fuzzers[@]}"; do
  if [ "$(cat "$work/$f/status")" != 0 ]; then
    echo "fuzz: $f found a problem:" >&2
    tail -n 60 "$work/$f/log" >&2
    for a in "$work/$f/artifacts/"*; do
      [ -e "$a" ] && echo "fuzz: input (hex): $(od -An -tx1 -v "$a" | tr -d ' \n' | head -c 4096)" >&2
    done
    status=1
  else
    echo "fuzz: $f"
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/$f/log" || true
  fi
done
exit $status
