#!/usr/bin/env bash
# Ctrl-C to scripts/run once the page is served, twice: without a terminal (SIGINT to the
# whole process group, as a terminal sends it), and on a terminal of its own, where the
# run forwards what is typed to kbemu and the Ctrl-C comes from the terminal's line
# discipline. On the terminal, kbemu's line is hung up first: the run goes on, and the
# keyboard comes back when kbemu plugs it in again. Each time the run must end within a
# bound and leave no process and no file behind. Runs on a private bus of the run's own;
# expects build/run to be built.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Without pgrep the check for processes left behind would pass unseen; without script
# (util-linux) there is no terminal to run on.
command -v pgrep >/dev/null || { echo "interrupt test: pgrep (procps) is missing" >&2; exit 1; }
command -v script >/dev/null || { echo "interrupt test: script (util-linux) is missing" >&2; exit 1; }

work=$(mktemp -d)
out="$work/out"
tmp="$work/tmp"
keys="$work/keys"
fail() {
  echo "interrupt test FAILED ($how): $*" >&2
  sed 's/^/  | /' "$out" >&2 || true
  pkill -KILL -f "$tmp" 2>/dev/null || true
  [ -z "${holder:-}" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$work"
  exit 1
}

# await_line SECONDS PATTERN WHAT [COUNT]: waits for COUNT (1) lines matching PATTERN in
# the run's output, or fails with WHAT.
await_line() {
  local deadline=$((SECONDS + $1))
  until (($(grep -c -- "$2" "$out") >= ${4:-1})); do
    ((SECONDS < deadline)) || fail "$3"
    sleep 0.2
  done
}

for how in "no terminal" "a terminal"; do
  rm -rf "$tmp" "$keys" && mkdir "$tmp"
  : >"$out"  # read before the run has written to it
  holder=""
  # Its own session (and process group); no session bus and no desktop to find.
  if [ "$how" = "no terminal" ]; then
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$tmp" \
      MOSSFEATHER_NO_BROWSER=1 setsid scripts/run >"$out" 2>&1 &
    run=$!
  else
    # script gives the run a terminal and writes what comes on its input to it; the input
    # stays open (a holder) until the Ctrl-C byte is written.
    mkfifo "$keys"
    sleep 600 >"$keys" &
    holder=$!
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$tmp" \
      MOSSFEATHER_NO_BROWSER=1 setsid script -qfec scripts/run /dev/null <"$keys" >"$out" 2>&1 &
    run=$!
  fi

  deadline=$((SECONDS + 300))  # set-up and the build, when not done yet
  until grep -q '^==> The page: http' "$out"; do
    kill -0 "$run" 2>/dev/null || fail "scripts/run ended before serving the page"
    ((SECONDS < deadline)) || fail "no page address"
    sleep 0.2
  done
  await_line 20 'recv Connect' "the keyboard was never connected"

  if [ "$how" = "no terminal" ]; then
    kill -INT -- "-$run"
  else
    await_line 20 'kbemu reads what you type here' "the run did not take the terminal's input"
    # A key typed reaches kbemu (its feedback frame shows): the run is in its console loop.
    printf 'keydown 0 0 0\n' >"$keys"
    await_line 20 'recv SetLed' "a key typed on the terminal did not reach kbemu"
    # A dead line ends nothing: the keyboard goes, and comes back with a fresh handshake
    # once kbemu plugs it in afresh.
    connects=$(grep -c 'recv Connect' "$out")
    printf 'hangup\n' >"$keys"
    await_line 20 'kbemu | hangup' "kbemu did not hang up its line"
    printf 'plug\n' >"$keys"
    await_line 20 'recv Connect' "the keyboard did not come back after the hang-up" \
      $((connects + 1))
    feedback='recv SetLed 04 07 00 05 00 00'  # the pressed key's Momentary feedback
    presses=$(grep -c "$feedback" "$out")
    printf 'keydown 0 0 0\n' >"$keys"
    await_line 20 "$feedback" "a key typed after the hang-up did not reach kbemu" \
      $((presses + 1))
    ! grep -q 'run FAILED' "$out" || fail "the run failed after the hang-up"
    printf '\003' >"$keys"
  fi
  deadline=$((SECONDS + 30))
  while kill -0 "$run" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "scripts/run did not end after Ctrl-C"
    sleep 0.2
  done
  wait "$run" || true
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true; }
  holder=""

  sleep 0.5  # a process that outlived the run would still be there now
  left=$(pgrep -af "$tmp|$PWD/build/run/" | grep -v pgrep || true)
  [ -z "$left" ] || fail "processes left behind: $left"
  [ -z "$(ls -A "$tmp")" ] || fail "files left behind: $(ls -A "$tmp")"
  echo "interrupt test: Ctrl-C on $how ended the run and left nothing behind"
done
rm -rf "$work"
