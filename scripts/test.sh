#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   1. the release build with all tests,
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build with all tests,
#   3. ThreadSanitizer build with the tests labelled "threads",
#   4. the fuzzers (clang, ASan + UBSan), each for FUZZ_SECONDS (default 30); the same clang build
#      also compiles the sidecar and every client library under -Wthread-safety as an error.
# ORV_STAGES="release asan tsan fuzz" picks stages (all by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stages=${ORV_STAGES:-release asan tsan fuzz}
fuzz_seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc)
export TZ=America/Sao_Paulo

"$root/scripts/setup.sh"
"$root/scripts/check-includes.sh"

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") | tee -a "$summary"
}

for stage in $stages; do
  echo "=== stage: $stage"
  case $stage in
    release)
      "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
      run_ctest "$root/build"
      ;;
    asan)
      "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
        -DORV_SANITIZE=address,undefined -DORV_BUILD_BENCH=OFF
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest "$root/build-asan"
      ;;
    tsan)
      "$root/scripts/build.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
        -DORV_SANITIZE=thread -DORV_BUILD_BENCH=OFF -- thread_tests
      # TSan needs the narrower address-space randomisation of older kernels.
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        setarch "$(uname -m)" -R bash -c "cd '$root/build-tsan' && ctest --output-on-failure -j $jobs -L threads" |
        tee -a "$summary"
      ;;
    fuzz)
      if [ -d "$root/fuzz" ]; then
        # The sidecar pulls in every client library: this is the build that checks the locks.
        "$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORV_FUZZ=ON \
          -DORV_SANITIZE=address,undefined -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF -- fuzzers whatsapp-sidecar
        "$root/fuzz/run.sh" "$root/build-fuzz/fuzz" "$fuzz_seconds"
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
