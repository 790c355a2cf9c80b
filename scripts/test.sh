#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   1. the release build with all tests,
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build (clang) with all tests; it is also the
#      fuzzing build and compiles the sidecar and every client library under -Wthread-safety as
#      an error,
#   3. ThreadSanitizer build (clang) with the tests labelled "threads",
#   4. the fuzzers of the ASan build, each for FUZZ_SECONDS (default 30).
# ORV_STAGES="release asan tsan fuzz" picks stages (all by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stages=${ORV_STAGES:-release asan tsan fuzz}
fuzz_seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc)
# Most tests spend their time waiting (timers, sockets, disk syncs, a throttled transfer), not
# computing: two at a time, the Release tests keep a third of one core busy, so more of them run at
# once than there are cores. The sanitizers multiply the computing several times over, and a test
# starved of its core could miss a deadline it would meet on its own: their runs keep one test per
# core.
release_jobs=${ORV_TEST_JOBS:-$((jobs * 3))}
sanitizer_jobs=${ORV_TEST_JOBS:-$jobs}
export TZ=America/Sao_Paulo

"$root/scripts/setup.sh"
"$root/scripts/check-includes.sh"

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
# One clang build serves the sanitizer tests and the fuzzers: every object is instrumented for
# coverage as a fuzzer needs, which the tests barely notice, and the tree is compiled once, not twice.
asan_build() {
  "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORV_FUZZ=ON \
    -DORV_SANITIZE=address,undefined -DORV_BUILD_BENCH=OFF "$@"
}
run_ctest() {
  local dir=$1 jobs=$2; shift 2
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") | tee -a "$summary"
}

for stage in $stages; do
  echo "=== stage: $stage"
  case $stage in
    release)
      "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
      run_ctest "$root/build" "$release_jobs"
      ;;
    asan)
      asan_build
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest "$root/build-asan" "$sanitizer_jobs"
      ;;
    tsan)
      "$root/scripts/build.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DORV_SANITIZE=thread -DORV_BUILD_BENCH=OFF -- thread_tests
      # TSan needs the narrower address-space randomisation of older kernels.
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        setarch "$(uname -m)" -R bash -c \
          "cd '$root/build-tsan' && ctest --output-on-failure -j $sanitizer_jobs -L threads" |
        tee -a "$summary"
      ;;
    fuzz)
      if [ -d "$root/fuzz" ]; then
        # Nothing to build when the asan stage ran; alone, this stage builds only what it runs.
        asan_build -- fuzzers whatsapp-sidecar
        "$root/fuzz/run.sh" "$root/build-asan/fuzz" "$fuzz_seconds"
      fi
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
# One closing line over every stage's test runs (a failing stage has already stopped the script).
passed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$summary" |
  awk '{ p += $1 - $2; f += $2 } END { print p + 0, f + 0 }')
echo "stages: $stages"
echo "total: ${passed% *} passed, ${passed#* } failed"
