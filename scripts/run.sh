#!/usr/bin/env bash
# Sets up, builds and runs the sidecar. Arguments are passed to it; without --state-dir the state
# lives in ~/.local/state/whatsapp-sidecar.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -- whatsapp-sidecar >&2
has_state=0
for a in "$@"; do
  case "$a" in --state-dir|--state-dir=*|-state-dir|-state-dir=*) has_state=1 ;; esac
done
if [ $has_state = 0 ]; then
  state="${XDG_STATE_HOME:-$HOME/.local/state}/whatsapp-sidecar"
  mkdir -p "$state"
  set -- --state-dir "$state" "$@"
fi
exec "$root/build/dovrel/plugins/whatsapp/sidecar/whatsapp-sidecar" "$@"
