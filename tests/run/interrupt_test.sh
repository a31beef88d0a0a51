#!/usr/bin/env bash
# Ctrl-C to scripts/run, as a terminal sends it (SIGINT to the whole process group), once
# the page is served: the run must end within a bound and leave no process and no file
# behind. Runs on a private bus of the run's own; expects build/run to be built.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Without pgrep the check for processes left behind would pass unseen.
command -v pgrep >/dev/null || { echo "interrupt test: pgrep (procps) is missing" >&2; exit 1; }

work=$(mktemp -d)
out="$work/out"
tmp="$work/tmp"
mkdir "$tmp"
: >"$out"  # read before the run has written to it
fail() {
  echo "interrupt test FAILED: $*" >&2
  sed 's/^/  | /' "$out" >&2 || true
  pkill -KILL -f "$tmp" 2>/dev/null || true
  rm -rf "$work"
  exit 1
}

# Its own session (and process group); no session bus and no desktop to find.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$tmp" \
  MOSSFEATHER_NO_BROWSER=1 setsid scripts/run >"$out" 2>&1 &
run=$!

deadline=$((SECONDS + 300))  # set-up and the build, when not done yet
until grep -q '^==> The page: http' "$out"; do
  kill -0 "$run" 2>/dev/null || fail "scripts/run ended before serving the page"
  ((SECONDS < deadline)) || fail "no page address"
  sleep 0.2
done
deadline=$((SECONDS + 20))
until grep -q 'recv Connect' "$out"; do
  ((SECONDS < deadline)) || fail "the keyboard was never connected"
  sleep 0.2
done

kill -INT -- "-$run"
deadline=$((SECONDS + 30))
while kill -0 "$run" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "scripts/run did not end after Ctrl-C"
  sleep 0.2
done
wait "$run" || true

sleep 0.5  # a process that outlived the run would still be there now
left=$(pgrep -af "$tmp|build/run/" | grep -v pgrep || true)
[ -z "$left" ] || fail "processes left behind: $left"
[ -z "$(ls -A "$tmp")" ] || fail "files left behind: $(ls -A "$tmp")"
rm -rf "$work"
echo "interrupt test: Ctrl-C ended the run and left nothing behind"
