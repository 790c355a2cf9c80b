#!/usr/bin/env bash
# Fails when folders under orvane/ and dovrel/ include each other in a cycle. Each folder is one
# library target and targets link only downward; a cycle of #include lines between folders is the
# first sign that a lower part has started to reach up. tsort names the folders of a cycle.
set -euo pipefail
cd "$(dirname "$0")/.."
grep -rE --include='*.cpp' --include='*.hpp' --include='*.h' '^#include "(orvane|dovrel)/' orvane dovrel |
  sed -E 's|^([^:]*)/[^/:]*:#include "(.*)/[^/"]*".*|\1 \2|' |
  awk '$1 != $2' | sort -u | tsort >/dev/null
