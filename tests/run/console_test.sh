#!/usr/bin/env bash
# scripts/run's console on a terminal that is not in line mode (a program left it so):
# keys typed slowly, a wait ending within a line, still make whole lines, the first key
# of each included.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v script >/dev/null || { echo "console test: script (util-linux) is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "${holder:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/keys"
sleep 600 >"$work/keys" &
holder=$!
# On its terminal: no line mode, then each line read is written to the out file.
cat >"$work/reader" <<'READER'
source scripts/lib/console.sh
stty -icanon
while :; do
  status=0
  console_read || status=$?
  if ((status == 0)); then
    printf '%s\n' "$console_line" >>"$1"
    [ "$console_line" = quit ] && exit 0
  elif ((status == 2)); then
    exit 0
  fi
done
READER
script -qfec "bash $work/reader $work/lines" /dev/null <"$work/keys" >/dev/null 2>&1 &
run=$!
exec 3>"$work/keys"
sleep 0.5
# Slower than the console's wait: every key arrives in a wait of its own.
for line in unplug plug quit; do
  for ((i = 0; i < ${#line}; i++)); do
    printf '%s' "${line:i:1}" >&3
    sleep 0.3
  done
  printf '\n' >&3
done
deadline=$((SECONDS + 30))
while kill -0 "$run" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
got=$(cat "$work/lines" 2>/dev/null || true)
if [ "$got" != $'unplug\nplug\nquit' ]; then
  echo "console test FAILED: the lines read were:" >&2
  printf '%s\n' "$got" | sed 's/^/  | /' >&2
  exit 1
fi
echo "console test: ok"
