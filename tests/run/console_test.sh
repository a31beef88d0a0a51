#!/usr/bin/env bash
# scripts/run's console on a terminal that is not in line mode (a program left it so):
# keys typed slowly, one at a time, still reach kbemu as whole lines, the first key of
# each included.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v script >/dev/null || { echo "console test: script (util-linux) is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "${holder:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/keys"
sleep 600 >"$work/keys" &
holder=$!
# On its terminal: no line mode, then what is typed is forwarded to the lines file.
cat >"$work/reader" <<'READER'
source scripts/lib/console.sh
stty -icanon
exec 3>>"$1"
console_forward 3
wait "$console_pid"
READER
script -qfec "bash $work/reader $work/lines" /dev/null <"$work/keys" >/dev/null 2>&1 &
run=$!
exec 3>"$work/keys"
sleep 0.5
# One key at a time, as a person types: a terminal not in line mode hands each over alone.
for line in unplug plug quit; do
  for ((i = 0; i < ${#line}; i++)); do
    printf '%s' "${line:i:1}" >&3
    sleep 0.3
  done
  printf '\n' >&3
done
deadline=$((SECONDS + 30))
expected=$'unplug\nplug\nquit'
until [ "$(cat "$work/lines" 2>/dev/null)" = "$expected" ] || ((SECONDS >= deadline)); do
  sleep 0.1
done
kill "$run" 2>/dev/null || true
got=$(cat "$work/lines" 2>/dev/null || true)
if [ "$got" != "$expected" ]; then
  echo "console test FAILED: the lines read were:" >&2
  printf '%s\n' "$got" | sed 's/^/  | /' >&2
  exit 1
fi
echo "console test: ok"
