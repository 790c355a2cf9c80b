#!/usr/bin/env bash
# build.sh DIR [cmake options...] -- [ninja targets...]: configure (once) and build into DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
opts=(); targets=()
while (($#)); do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  opts+=("$1"); shift
done
launcher=()
if command -v ccache >/dev/null; then
  # Compiler cache keyed on paths relative to the checkout, so every clone shares it.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  # The tests' precompiled header is rebuilt in every fresh build directory: ccache may use it
  # only when it does not insist on the header's age and on macros it cannot see in it.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${targets[@]+-- "${targets[@]}"}
